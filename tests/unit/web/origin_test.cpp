#include "platform/web/origin.h"

#include <gtest/gtest.h>

namespace web = platform::web;

namespace {

web::Request with_headers(std::initializer_list<std::pair<const char*, const char*>> headers) {
  web::Request r;
  for (const auto& [k, v] : headers) r.headers.emplace_back(k, v);
  return r;
}

}  // namespace

TEST(Origin, SameOriginAgainstTheHostHeader) {
  struct Case {
    const char* host;  // nullptr: no Host header
    const char* origin;
    const char* referer;
    bool same;
  } cases[] = {
      {"127.0.0.1:8000", nullptr, nullptr, true},  // neither sent: a non-browser client
      {nullptr, nullptr, nullptr, true},
      {"127.0.0.1:8000", "http://127.0.0.1:8000", nullptr, true},
      {"Studio.Local:8000", "HTTP://studio.local:8000", nullptr, true},
      {"studio.local", "http://studio.local:80", nullptr, true},  // default port written or not
      {"studio.local:80", "http://studio.local", nullptr, true},
      {"studio.local:080", "http://studio.local", nullptr, true},
      {"[::1]:8000", "http://[::1]:8000", nullptr, true},
      {"127.0.0.1:8000", "http://127.0.0.1:8001", nullptr, false},
      {"127.0.0.1:8000", "http://localhost:8000", nullptr, false},
      {"127.0.0.1:8000", "https://127.0.0.1:8000", nullptr, false},
      {"studio.local", "https://studio.local:80", nullptr, false},
      {"127.0.0.1:8000", "null", nullptr, false},
      {"127.0.0.1:8000", "", nullptr, false},
      {"127.0.0.1:8000", "http://127.0.0.1:8000/", nullptr, false},  // an Origin has no path
      {"127.0.0.1:8000", "http://user@127.0.0.1:8000", nullptr, false},
      {"127.0.0.1:8000", "http://127.0.0.1:8000.evil.example", nullptr, false},
      {"127.0.0.1:8000", "http://127.0.0.1:99999", nullptr, false},
      {nullptr, "http://127.0.0.1:8000", nullptr, false},  // nothing to compare with
      {"127.0.0.1:8000", nullptr, "http://127.0.0.1:8000/persone?q=a#x", true},
      {"127.0.0.1:8000", nullptr, "http://127.0.0.1:8000?q=1", true},
      {"127.0.0.1:8000", nullptr, "http://127.0.0.1:8000", true},
      {"127.0.0.1:8000", nullptr, "http://evil.example/http://127.0.0.1:8000/", false},
      {"127.0.0.1:8000", nullptr, "http://127.0.0.1:8000@evil.example/", false},
      {"127.0.0.1:8000", nullptr, "/persone", false},
      // The Origin decides when both are sent.
      {"127.0.0.1:8000", "http://evil.example", "http://127.0.0.1:8000/", false},
      {"127.0.0.1:8000", "http://127.0.0.1:8000", "http://evil.example/", true},
  };
  for (const auto& c : cases) {
    web::Request r;
    if (c.host) r.headers.emplace_back("host", c.host);
    if (c.origin) r.headers.emplace_back("origin", c.origin);
    if (c.referer) r.headers.emplace_back("referer", c.referer);
    EXPECT_EQ(web::same_origin(r), c.same) << (c.host ? c.host : "-") << " | " << (c.origin ? c.origin : "-")
                                           << " | " << (c.referer ? c.referer : "-");
  }
  EXPECT_TRUE(web::same_origin(with_headers({{"host", " x:81 "}, {"origin", "http://x:81"}})));
}

TEST(Origin, Parsing) {
  EXPECT_EQ(web::parse_origin("WS://[::1]"), (web::Origin{"ws", "[::1]", 80}));
  EXPECT_EQ(web::parse_origin("http://a:"), (web::Origin{"http", "a", 80}));  // an empty port is the default
  EXPECT_EQ(web::parse_origin("https://a.b:8443"), (web::Origin{"https", "a.b", 8443}));
  EXPECT_EQ(web::parse_origin("http://a.b/x", true), (web::Origin{"http", "a.b", 80}));
  for (const char* bad : {"http://", "http://:80", "http://a:b", "1http://a", "http://[::1", "http://a b"})
    EXPECT_FALSE(web::parse_origin(bad)) << bad;
}
