// A stop while requests are in progress: a handler already running
// finishes and its client gets the answer (its work is done either way),
// up to the long grace; a request still being read gets the short one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

struct Work {
  web::Router router;
  std::atomic<int> started{0}, finished{0};
  Ms duration{0};
  Work() {
    auto work = [this](web::Request&) {
      ++started;
      std::this_thread::sleep_for(duration);
      ++finished;
      return web::Response::json({{"importate", 150000}});
    };
    router.post("/import", work).runs_long();  // on the long-work pool
    router.post("/quick", work).on_loop();     // on the connection's own loop
  }
};

}  // namespace

TEST(Stop, RunningHandlersFinishAndAreAnswered) {
  struct Case {
    std::string name, target;
    Ms work, long_grace;
    bool body_pending;  // the request's body is still on its way at the stop
    bool answered;
  } cases[] = {
      {"long work past the short grace", "/import", 1500ms, 10s, false, true},
      {"work on the connection's loop", "/quick", 1000ms, 10s, false, true},
      {"long work past the long grace too", "/import", 2000ms, 500ms, false, false},
      {"a body still coming", "/import", 0ms, 10s, true, false},
  };
  const Ms grace = 200ms;
  for (const auto& k : cases) {
    Work app;
    app.duration = k.work;
    web::ServerOptions o;
    o.long_work_grace = k.long_grace;
    auto srv = std::make_unique<testkit::TestServer>(app.router, o);
    testkit::RawConnection client(srv->port());
    std::string head = "POST " + k.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::string(k.body_pending ? "1000" : "2") + "\r\n\r\n";
    client.send(k.body_pending ? head + "ab" : head + "ok");
    if (k.body_pending) {
      std::this_thread::sleep_for(200ms);
    } else {
      for (int i = 0; i < 200 && app.started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(app.started.load(), 1) << k.name;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] { srv->server().stop(grace); });
    std::string reply = client.receive_all(k.work + 3s);
    stopper.join();
    auto stop_took = std::chrono::steady_clock::now() - t0;

    EXPECT_TRUE(client.closed_by_server()) << k.name;
    if (k.answered) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << k.name << ": " << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << k.name;
      EXPECT_NE(reply.find(R"({"importate":150000})"), std::string::npos) << k.name;
    } else {
      EXPECT_EQ(reply, "") << k.name;
    }
    // A handler is always waited for; nothing else holds the stop.
    EXPECT_EQ(app.finished.load(), app.started.load()) << k.name;
    EXPECT_LT(stop_took, std::max(k.work, grace) + 1500ms) << k.name;
  }
}
