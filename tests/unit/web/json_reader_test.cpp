#include "platform/web/json_reader.h"

#include <gtest/gtest.h>

#include "platform/web/request.h"
#include "platform/web/error.h"

namespace {

using platform::Json;

std::string arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

}  // namespace

TEST(JsonReader, NestingPastTheLimitIsRefusedBeforeAnyValueIsBuilt) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", arrays(64), true},
      {"objects at the limit", objects(64), true},
      {"arrays and objects at the limit", "{\"a\":" + arrays(63) + "}", true},
      {"one array too many", arrays(65), false},
      {"one object too many", objects(65), false},
      {"a hundred thousand arrays", arrays(100000), false},
      {"a hundred thousand objects", objects(100000), false},
      {"never closed", std::string(100000, '['), false},
      {"deep after a shallow member", "{\"email\":\"a@b.it\",\"x\":" + arrays(100000) + "}", false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"an escaped backslash does", "[\"\\\\\"," + arrays(64) + "]", false},
      {"closing brackets in excess", "]]]]" + arrays(65), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(platform::read_json(c.text));
      EXPECT_FALSE(platform::read_json_or_discarded(c.text).is_discarded());
    } else {
      EXPECT_THROW(platform::read_json(c.text), platform::JsonTooDeep);
      EXPECT_TRUE(platform::read_json_or_discarded(c.text).is_discarded());
    }
  }
  // The refusal is a JSON error like any other, for the callers that handle those.
  EXPECT_THROW(platform::read_json(arrays(65)), Json::exception);
  EXPECT_THROW(platform::read_json("[1,"), Json::parse_error);
  EXPECT_TRUE(platform::read_json_or_discarded("{non json").is_discarded());
  EXPECT_EQ(platform::read_json(arrays(3, "7")), Json::parse("[[[7]]]"));
  EXPECT_NO_THROW(platform::read_json(arrays(33), 33));
  EXPECT_THROW(platform::read_json(arrays(33), 32), platform::JsonTooDeep);
}

TEST(JsonReader, RequestBodiesTooDeepAnswer422LikeAnyBadJson) {
  for (const std::string& body : {arrays(65), "{\"email\":" + arrays(100000) + "}", std::string("{non json")}) {
    platform::web::Request req;
    req.body = body;
    try {
      req.json();
      ADD_FAILURE() << "accepted: " << body.substr(0, 40);
    } catch (const platform::web::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail()[0]["type"], "json_invalid");
    }
  }
  platform::web::Request req;
  req.body = "{\"email\":" + arrays(63) + "}";
  EXPECT_TRUE(req.json()["email"].is_array());
}
