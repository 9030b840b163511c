// The order a request goes through: route, guard, body, declared inputs,
// handler. What the guard refuses costs no body reading.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using testkit::Client;

namespace {

// Signed in means "X-Pass: si" here; the guard hands a name to the handler.
void pass_guard(web::Request& r) {
  if (r.header("x-pass") != "si") throw web::HttpError::redirect("/login", 303);
  r.state = std::make_shared<std::string>("utente 7");
}

std::string who(const web::Request& r) { return *std::static_pointer_cast<std::string>(r.state); }

struct GuardedApp {
  web::Router router;
  std::atomic<int> uploads{0};
  std::atomic<int> long_runs{0};
  testkit::TempDir temp;

  GuardedApp() {
    router.post("/upload", [this](web::Request& r) {
      ++uploads;
      return web::Response::json(r.files.size());
    }).guarded(pass_guard).max_body(256u << 20);
    router.post("/form", {web::form("nome", web::Kind::Text, web::required)}, [](web::Request& r) {
      return web::Response::json(who(r) + ": " + *r.text("nome"));
    }).guarded(pass_guard);
    router.get("/long", [this](web::Request& r) {
      ++long_runs;
      return web::Response::json(who(r));
    }).guarded(pass_guard).runs_long();
    router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  }

  web::ServerOptions options() const {
    web::ServerOptions o;
    o.temp_dir = temp.path();
    return o;
  }
};

bool folder_empty(const std::filesystem::path& p) { return std::filesystem::is_empty(p); }

}  // namespace

// A 200 MiB upload nobody may send: the answer comes at once, the body is
// neither read nor stored, and the server goes on.
TEST(RequestFlow, RefusedBeforeAHugeBodyIsRead) {
  GuardedApp app;
  testkit::TestServer srv(app.router, app.options());
  constexpr std::uint64_t kBody = 200ull << 20;
  struct Case {
    std::string method, target;
    std::string status_line;
  } cases[] = {
      {"POST", "/upload", "HTTP/1.1 303"},  // the guard
      {"POST", "/nowhere", "HTTP/1.1 404"},
      {"PUT", "/ping", "HTTP/1.1 405"},
  };
  for (const auto& k : cases) {
    auto rss0 = testkit::resident_bytes();
    std::string head = k.method + " " + k.target +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: " + std::to_string(kBody) + "\r\n\r\n"
                       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
    auto out = Client(srv.port()).stream_body(head, kBody);
    EXPECT_EQ(out.reply.rfind(k.status_line, 0), 0u) << k.target << ": " << out.reply.substr(0, 100);
    EXPECT_NE(out.reply.find("Connection: close"), std::string::npos) << k.target;
    ASSERT_TRUE(out.answered_after) << k.target;
    EXPECT_LT(*out.answered_after, std::chrono::milliseconds(2000)) << k.target;
    EXPECT_LT(out.body_sent, kBody / 4) << k.target;
    EXPECT_LT(testkit::resident_bytes(), rss0 + (32u << 20)) << k.target;
    EXPECT_TRUE(folder_empty(app.temp.path())) << k.target;
  }
  EXPECT_EQ(app.uploads.load(), 0);
  EXPECT_EQ(srv.client().get("/ping").status, 200);
}

TEST(RequestFlow, GuardComesBeforeInputChecksAndLongHandlers) {
  GuardedApp app;
  testkit::TestServer srv(app.router, app.options());
  Client c = srv.client();
  struct Case {
    std::string method, target;
    bool pass;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/form", false, "", 303, ""},
      {"POST", "/form", false, "nome=", 303, ""},
      {"POST", "/form", true, "", 422, ""},
      {"POST", "/form", true, "nome=Anna", 200, R"("utente 7: Anna")"},
      {"GET", "/long", false, "", 303, ""},
      {"GET", "/long", true, "", 200, R"("utente 7")"},
  };
  for (const auto& k : cases) {
    testkit::Fields headers;
    if (k.pass) headers.emplace_back("X-Pass", "si");
    auto r = c.request(k.method, k.target, k.body, "application/x-www-form-urlencoded", headers);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << " " << k.body;
    if (k.status == 303) {
      EXPECT_EQ(r.header("location"), "/login");
    }
    if (!k.reply.empty()) {
      EXPECT_EQ(r.body, k.reply);
    }
  }
  EXPECT_EQ(app.long_runs.load(), 1);
}

// A small body left behind by a refusal is dropped, not read as the next
// request; a client waiting for "100 Continue" is answered and let go.
TEST(RequestFlow, RefusalKeepsTheConnectionOnlyWhenTheBodyIsSmall) {
  GuardedApp app;
  testkit::TestServer srv(app.router, app.options());
  const std::string looks_like_a_request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string two =
      "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " + std::to_string(looks_like_a_request.size()) + "\r\n\r\n" + looks_like_a_request +
      "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply = Client(srv.port()).raw(two, std::chrono::seconds(3));
  EXPECT_EQ(reply.rfind("HTTP/1.1 303", 0), 0u) << reply;
  std::size_t second = reply.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_EQ(reply.compare(second, 12, "HTTP/1.1 200"), 0) << reply;
  EXPECT_EQ(reply.find("HTTP/1.1", second + 1), std::string::npos) << reply;  // the body was no request

  std::string waiting =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  reply = Client(srv.port()).raw(waiting, std::chrono::seconds(3));
  EXPECT_EQ(reply.rfind("HTTP/1.1 303", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}
