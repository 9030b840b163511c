#include <gtest/gtest.h>

#include "platform/web/router.h"
#include "platform/web/session_cookie.h"

namespace web = platform::web;

TEST(Conversions, IntNumberBool) {
  struct Case {
    const char* raw;
    std::optional<std::int64_t> i;
    std::optional<double> d;
    std::optional<bool> b;
  } cases[] = {
      {"42", 42, 42.0, std::nullopt},
      {" -7 ", -7, -7.0, std::nullopt},
      {"+3", 3, 3.0, std::nullopt},
      {"1", 1, 1.0, true},
      {"0", 0, 0.0, false},
      {"1.5", std::nullopt, 1.5, std::nullopt},
      {"1e3", std::nullopt, 1000.0, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20, std::nullopt},
      {"inf", std::nullopt, std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"YES", std::nullopt, std::nullopt, true},
      {"On", std::nullopt, std::nullopt, true},
      {"off", std::nullopt, std::nullopt, false},
      {"No", std::nullopt, std::nullopt, false},
      {"si", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::parse_int(c.raw), c.i) << c.raw;
    EXPECT_EQ(web::parse_number(c.raw), c.d) << c.raw;
    EXPECT_EQ(web::parse_bool(c.raw), c.b) << c.raw;
  }
}

TEST(Router, PatternsAndMatching) {
  web::Router r;
  auto ok = [](web::Request&) { return web::Response::text("x"); };
  r.get("/pratiche/{prid:int}/edit", ok);
  r.post("/pratiche/{prid:int}/edit", ok);
  r.get("/docs/{pid:int}/{relpath:path}", ok);
  r.get("/persone/{nome}", ok);
  EXPECT_EQ(r.match("GET", "/pratiche/5/edit").params.at("prid"), "5");
  EXPECT_EQ(r.match("HEAD", "/pratiche/5/edit").route->method, "GET");
  EXPECT_EQ(r.match("POST", "/pratiche/5/edit").route->method, "POST");
  auto del = r.match("DELETE", "/pratiche/5/edit");
  EXPECT_EQ(del.route, nullptr);
  EXPECT_TRUE(del.path_matched_other_method);
  EXPECT_EQ(r.match("GET", "/docs/3/a/b.pdf").params.at("relpath"), "a/b.pdf");
  EXPECT_EQ(r.match("GET", "/docs/3/").route, nullptr);
  EXPECT_EQ(r.match("GET", "/persone/a/b").route, nullptr);
  EXPECT_EQ(r.match("GET", "/persone/").route, nullptr);
  EXPECT_EQ(r.match("GET", "/pratiche/5/edit/").route, nullptr);
  EXPECT_THROW(web::parse_pattern("/a/{x:float}"), std::invalid_argument);
  EXPECT_THROW(web::parse_pattern("/a/{p:path}/b"), std::invalid_argument);
}

TEST(SessionSigner, RoundTripTamperAndExpiry) {
  web::SessionSigner s("k-0123456789abcdef0123456789abcdef", std::chrono::seconds(100));
  std::time_t now = 1'800'000'000;
  std::string v = s.encode({{"user_id", 1}, {"nome", "Niccolò"}}, now);
  EXPECT_EQ(s.decode(v, now + 10)->at("nome"), "Niccolò");
  EXPECT_FALSE(s.decode(v, now + 101));                       // expired
  EXPECT_FALSE(s.decode(v, now - 3600));                      // issued in the future
  EXPECT_FALSE(web::SessionSigner("other key").decode(v, now));
  std::string changed_time = v;
  changed_time[v.find('.') + 1] = changed_time[v.find('.') + 1] == '1' ? '2' : '1';
  EXPECT_FALSE(s.decode(changed_time, now));
  EXPECT_FALSE(s.decode("", now));
  EXPECT_FALSE(s.decode("a.b", now));
  EXPECT_FALSE(s.decode("a.b.c.d", now));
}
