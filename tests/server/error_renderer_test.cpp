// The router's error renderer: every error the server turns into an answer
// passes by it, with the route and the detail; what it declines, or fails
// to make, stays the JSON answer.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;

namespace {

struct Seen {
  int status = 0;
  std::string detail;
  std::string route;  // "" when no route matched
};

struct App {
  web::Router router;
  std::mutex mutex;
  std::vector<Seen> seen;

  App() {
    router.get("/refused", [](web::Request&) -> web::Response {
      throw web::HttpError(401, "Token mancante", {{"WWW-Authenticate", "Bearer"}});
    });
    router.get("/broken", [](web::Request&) -> web::Response { throw std::runtime_error("dentro"); });
    router.get("/away", [](web::Request&) -> web::Response { throw web::HttpError::redirect("/altrove"); });
    router.get("/guarded", [](web::Request&) { return web::Response::json(true); }).guarded([](web::Request&) {
      throw web::HttpError(403, "No");
    });
    router.post("/typed", {web::form("n", web::Kind::Int, web::required).labelled("Numero")},
                [](web::Request&) { return web::Response::json(true); });
    router.get("/fine", [](web::Request&) { return web::Response::json(true); });
    router.set_error_renderer([this](const web::ErrorContext& e) -> std::optional<web::Response> {
      {
        std::lock_guard lock(mutex);
        seen.push_back({e.status, e.detail.dump(), e.route ? e.route->pattern : ""});
      }
      if (e.request.header("x-page") == "fail") throw std::runtime_error("pagina");
      if (e.request.header("x-page") != "si") return std::nullopt;
      std::string label = e.route && !e.route->inputs.empty() ? e.route->inputs.front().label : "";
      return web::Response::html("<p>pagina " + label + "</p>", 200);
    });
  }
};

}  // namespace

TEST(ErrorRenderer, SeesEveryRefusalAndMayAnswerIt) {
  App app;
  testkit::TestServer server(app.router);
  auto c = server.client();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* route;
    const char* detail;
  } cases[] = {
      {"GET", "/nowhere", 404, "", R"("Not Found")"},
      {"POST", "/fine", 405, "", R"("Method Not Allowed")"},
      {"GET", "/guarded", 403, "/guarded", R"("No")"},
      {"POST", "/typed", 422, "/typed", R"([{"loc":["body","n"],"msg":"Field required","type":"missing"}])"},
      {"GET", "/refused", 401, "/refused", R"("Token mancante")"},
      {"GET", "/broken", 500, "/broken", R"("Internal Server Error")"},
  };
  for (const auto& k : cases) {
    app.seen.clear();
    auto json = c.request(k.method, k.target);
    EXPECT_EQ(json.status, k.status) << k.target;
    EXPECT_EQ(json.body, std::string(R"({"detail":)") + k.detail + "}") << k.target;
    auto page = c.request(k.method, k.target, {}, {}, {{"X-Page", "si"}});
    EXPECT_EQ(page.status, k.status) << k.target << ": the page keeps the status";
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8") << k.target;
    ASSERT_EQ(app.seen.size(), 2u) << k.target;
    EXPECT_EQ(app.seen[1].detail, k.detail) << k.target;
    EXPECT_EQ(app.seen[1].route, k.route) << k.target;
  }
  // The refusal's own headers stay on the page; the label reaches the renderer.
  auto challenged = c.request("GET", "/refused", {}, {}, {{"X-Page", "si"}});
  EXPECT_EQ(challenged.header("www-authenticate"), "Bearer");
  EXPECT_NE(c.request("POST", "/typed", {}, {}, {{"X-Page", "si"}}).body.find("pagina Numero"), std::string::npos);
}

TEST(ErrorRenderer, RedirectsPassByAndAFailingRendererLeavesTheJson) {
  App app;
  testkit::TestServer server(app.router);
  auto c = server.client();
  auto away = c.request("GET", "/away", {}, {}, {{"X-Page", "si"}});
  EXPECT_EQ(away.status, 303);
  EXPECT_EQ(away.header("location"), "/altrove");
  EXPECT_TRUE(app.seen.empty());
  auto failed = c.request("GET", "/nowhere", {}, {}, {{"X-Page", "fail"}});
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(c.get("/fine").body, "true");
}

// Refusals whose cause the status does not tell: the server reports the
// cause, the application words it for pages and JSON alike.
TEST(ErrorRenderer, TheServersOwnCausesInTheApplicationsWords) {
  struct Case {
    const char* name;
    std::string content_type, body;
    const char* english;
    const char* worded;
  } cases[] = {
      {"an empty multipart body", "multipart/form-data; boundary=b", "", "empty multipart body", "vuoto"},
      {"a multipart body with no boundary", "multipart/form-data", "--b\r\n", "missing multipart boundary",
       "senza confine"},
  };
  for (bool worded : {false, true}) {
    web::Router router;
    router.post("/posted", [](web::Request&) { return web::Response::json(true); });
    if (worded) {
      router.set_wording([](web::Cause c) {
        return std::string(c == web::Cause::empty_multipart ? "vuoto" : "senza confine");
      });
    }
    testkit::TestServer server(router);
    for (const auto& k : cases) {
      auto r = server.client().request("POST", "/posted", k.body, k.content_type);
      EXPECT_EQ(r.status, 400) << k.name;
      EXPECT_EQ(r.json()["detail"], worded ? k.worded : k.english) << k.name;
    }
  }
}
