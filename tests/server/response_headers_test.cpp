// Headers every answer carries unless its handler chose its own.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;

namespace {

// Asks a real server for pages and checks which header values reach the client when the handler is
// silent, throws, or sets its own. Site supplies the routes and one static file, and each test
// declares it before the TestServer, so the server is gone before the routes are.
struct Site {
  web::Router router;
  testkit::TempDir static_dir;
  Site() {
    router.get("/ping", [](web::Request&) { return web::Response::json(true); });
    router.get("/framed", [](web::Request&) {
      return web::Response::html("<p>x</p>").header("x-frame-options", "SAMEORIGIN").header("Cache-Control",
                                                                                              "private, max-age=60");
    });
    // The return type is spelled out because a lambda that only throws would otherwise return
    // void.
    router.get("/away", [](web::Request&) -> web::Response { throw web::HttpError::redirect("/ping"); });
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // first request.
    std::ofstream(static_dir.path() / "site.css") << "body{}";
    router.static_files("/static", static_dir.path().string());
  }
};

}  // namespace

TEST(ResponseHeaders, DefaultsUnlessTheHandlerSetItsOwn) {
  Site site;
  testkit::TestServer srv(site.router);
  testkit::Client c = srv.client();
  const std::string defaults[][2] = {{"x-content-type-options", "nosniff"},
                                     {"x-frame-options", "DENY"},
                                     {"referrer-policy", "same-origin"},
                                     {"cache-control", "no-store"}};
  struct Case {
    std::string target;
    int status;
    std::map<std::string, std::string> own;  // headers whose value the answer chose
  } cases[] = {
      {"/ping", 200, {}},
      {"/away", 303, {}},
      {"/nowhere", 404, {}},
      {"/framed", 200, {{"x-frame-options", "SAMEORIGIN"}, {"cache-control", "private, max-age=60"}}},
      {"/static/site.css", 200, {{"cache-control", "no-cache"}}},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    for (const auto& [name, value] : defaults) {
      auto own = k.own.find(name);
      // Compares the whole list, so a default sent next to the handler's own value fails: /framed
      // must give just SAMEORIGIN, not DENY as well.
      EXPECT_EQ(r.headers_named(name), std::vector<std::string>{own == k.own.end() ? value : own->second})
          << k.target << " " << name;
    }
  }
  auto css = c.get("/static/site.css");
  EXPECT_TRUE(css.header("etag") && css.header("last-modified"));  // no-cache revalidates
  // No route runs for this input, yet the defaults must be on the error answer too.
  std::string garbage = testkit::Client(srv.port()).raw("NOT HTTP\r\n\r\n");
  EXPECT_NE(garbage.find("X-Frame-Options: DENY"), std::string::npos) << garbage;
}

TEST(ResponseHeaders, AnEmbeddingChoosesItsOwnList) {
  Site site;
  web::ServerOptions o;
  // The assignment replaces the list and adds nothing to it, hence the two absent headers below.
  o.default_headers = {{"X-Frame-Options", "SAMEORIGIN"}};
  testkit::TestServer srv(site.router, o);
  auto r = srv.client().get("/ping");
  EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_FALSE(r.header("cache-control"));
  EXPECT_FALSE(r.header("referrer-policy"));
}
