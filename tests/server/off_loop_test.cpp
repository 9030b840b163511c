// Guards and handlers run off the event loops unless their route says it
// is cheap: one that waits (for the database, say) holds up none of the
// other connections its loop serves, static files included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using namespace std::chrono_literals;

namespace {

struct Waiting {
  web::Router router;
  testkit::TempDir files;
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  std::atomic<std::thread::id> loop_thread, guard_thread, handler_thread;

  void wait() {
    ++waiting;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

  Waiting() {
    std::ofstream(files.path() / "app.css") << "body{}";
    auto answer = [](web::Request&) { return web::Response::json(true); };
    router.get("/handler", [this](web::Request&) {
      wait();
      return web::Response::json(true);
    });
    router.get("/guarded", answer).guarded([this](web::Request&) { wait(); });
    router.get("/long", [this](web::Request&) {
      wait();
      return web::Response::json(true);
    }).runs_long();
    router.get("/ping", [this](web::Request&) {
      loop_thread = std::this_thread::get_id();
      return web::Response::json(true);
    }).on_loop();
    router.get("/where", [this](web::Request&) {
      handler_thread = std::this_thread::get_id();
      return web::Response::json(true);
    }).guarded([this](web::Request&) { guard_thread = std::this_thread::get_id(); });
    router.static_files("/static", files.path().string());
  }
};

}  // namespace

TEST(OffLoop, WaitingGuardsAndHandlersLeaveTheLoopFree) {
  for (const char* target : {"/handler", "/guarded", "/long"}) {
    SCOPED_TRACE(target);
    Waiting app;
    web::ServerOptions o;
    o.threads = 1;  // every connection shares the waiting one's loop
    testkit::TestServer srv(app.router, o);
    int status = 0;
    std::thread slow([&] { status = srv.client().get(target).status; });
    while (app.waiting.load() == 0) std::this_thread::sleep_for(1ms);
    for (const char* other : {"/ping", "/static/app.css", "/nowhere"}) {
      auto t0 = std::chrono::steady_clock::now();
      int got = srv.client().get(other).status;
      EXPECT_EQ(got, std::string(other) == "/nowhere" ? 404 : 200) << other;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << other;
    }
    app.release = true;
    slow.join();
    EXPECT_EQ(status, 200);
  }
}

TEST(OffLoop, OnlyRoutesMarkedCheapRunOnTheLoop) {
  Waiting app;
  web::ServerOptions o;
  o.threads = 1;
  testkit::TestServer srv(app.router, o);
  auto c = srv.client();
  ASSERT_EQ(c.get("/ping").status, 200);
  ASSERT_EQ(c.get("/where").status, 200);
  EXPECT_NE(app.guard_thread.load(), app.loop_thread.load());
  EXPECT_NE(app.handler_thread.load(), app.loop_thread.load());
}

// A full pool still hands back what it finished: the answer of a request
// whose handler is done goes to its loop at once, not after a thread of
// the pool is free again (here both threads wait for that answer).
TEST(OffLoop, AnAnswerDoesNotWaitForAFreeThreadOfThePool) {
  std::atomic<bool> answered{false};
  web::Router router;
  router.get("/wait", [&answered](web::Request&) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!answered.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return web::Response::json(answered.load());
  });
  router.get("/quick", [](web::Request&) {
    std::this_thread::sleep_for(100ms);  // the second waiter queues meanwhile
    return web::Response::json(true);
  });
  web::ServerOptions o;
  o.threads = 1;
  o.handler_threads = 2;
  testkit::TestServer srv(router, o);
  std::string first, second;
  std::thread a([&] { first = srv.client().get("/wait").body; });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  std::thread b([&] {
    EXPECT_EQ(srv.client().get("/quick").status, 200);
    answered = true;
  });
  std::this_thread::sleep_for(30ms);
  std::thread c([&] { second = srv.client().get("/wait").body; });
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  a.join();
  c.join();
  EXPECT_EQ(first, "true");
  EXPECT_EQ(second, "true");
}
