// WebSocket sessions: their calls run in order on the long-work pool, never
// on an event loop, and oversized messages end the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/web/server.h"
#include "platform/web/websocket.h"
#include "testkit.h"

namespace web = platform::web;

namespace {

// What the sessions did, in order, and on which threads.
struct Journal {
  // Guards calls and threads; the atomics below are used without it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> release{false};

  void note(const std::string& call) {
    // A call that enters while another is still in its sleep counts 2 here. The flag is never
    // reset, so a single overlap is enough to fail the test.
    if (++inside > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for an overlap to show
    {
      std::lock_guard lock(m);
      calls.push_back(call);
      threads.push_back(std::this_thread::get_id());
    }
    --inside;
    cv.notify_all();
  }
  // Looks only at the latest call, so it suits one that nothing follows, such as "close". Returns
  // false after three seconds.
  bool wait_for(const std::string& call) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(3),
                       [&] { return !calls.empty() && calls.back() == call; });
  }
};

struct EchoSession : web::WsSession {
  Journal& journal;
  // Kept from on_open because on_text is given only the text; on_open therefore has to run first.
  std::shared_ptr<web::WebSocket> socket;
  explicit EchoSession(Journal& j) : journal(j) {}
  void on_open(const std::shared_ptr<web::WebSocket>& s) override {
    socket = s;
    journal.note("open");
  }
  void on_text(const std::string& text) override {
    // A slow database write, say.
    for (int i = 0; text == "lenta" && !journal.release.load() && i < 3000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Noted before the echo, so a client that has the echo can count on the entry being there.
    journal.note(text);
    socket->send_text(text);
  }
  void on_close() override { journal.note("close"); }
};

struct WsApp {
  Journal journal;
  web::Router router;
  std::atomic<std::thread::id> loop_thread;
  WsApp() {
    router.get("/ping", [this](web::Request&) {
      loop_thread = std::this_thread::get_id();
      return web::Response::json(true);
    }).on_loop();
    router.websocket("/ws", [this](web::Request&) { return std::make_unique<EchoSession>(journal); });
  }
};

}  // namespace

TEST(WebSocketSessions, CallsRunInOrderOnThePoolWhileTheLoopServes) {
  WsApp app;
  web::ServerOptions o;
  o.threads = 1;  // the HTTP requests below share the WebSocket's loop
  testkit::TestServer srv(app.router, o);
  testkit::WsClient ws(srv.port(), "/ws");
  // Holds the session in on_text until release is set, so the 30 messages after it have to queue
  // and keep their order.
  ws.send("lenta");
  std::vector<std::string> sent = {"lenta"};
  for (int i = 1; i <= 30; ++i) {
    sent.push_back(std::to_string(i));
    ws.send(sent.back());
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(srv.client().get("/ping").status, 200);
  // "lenta" can hold on for about three seconds, so an answer within one shows that /ping did not
  // wait behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  app.journal.release = true;
  for (const auto& text : sent) EXPECT_EQ(ws.receive(), text);
  ws.close();
  // on_close runs on another thread after the client's close, so the journal is not complete
  // before this.
  ASSERT_TRUE(app.journal.wait_for("close"));

  std::vector<std::string> expected = {"open"};
  expected.insert(expected.end(), sent.begin(), sent.end());
  expected.push_back("close");
  std::lock_guard lock(app.journal.m);
  EXPECT_EQ(app.journal.calls, expected);
  EXPECT_FALSE(app.journal.overlapped.load());
  // Relies on the /ping above having set loop_thread; with one worker there is only that loop to
  // compare with.
  for (auto id : app.journal.threads) EXPECT_NE(id, app.loop_thread.load());
}

TEST(WebSocketSessions, OversizedMessageClosesWith1009) {
  WsApp app;
  web::ServerOptions o;
  o.ws_max_message_bytes = 64 * 1024;
  testkit::TestServer srv(app.router, o);
  testkit::WsClient ws(srv.port(), "/ws");
  const std::string fits(60 * 1024, 'a');
  ws.send(fits);
  EXPECT_EQ(ws.receive(), fits);
  ws.send(std::string(100 * 1024, 'b'));
  EXPECT_FALSE(ws.receive());
  auto reason = ws.close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->first, 1009);
  EXPECT_EQ(reason->second, "message too big");  // the application words it for its users
  EXPECT_TRUE(app.journal.wait_for("close"));
}

// A stop closes open sessions with 1001 and the application's reason.
TEST(WebSocketSessions, AStopClosesWith1001InTheApplicationsWords) {
  struct Case {
    web::Wording wording;
    std::string reason;
  } cases[] = {
      {nullptr, "server stopping"},
      {[](web::Cause) { return std::string("si chiude"); }, "si chiude"},
  };
  for (const auto& k : cases) {
    WsApp app;
    if (k.wording) app.router.set_wording(k.wording);
    auto srv = std::make_unique<testkit::TestServer>(app.router);
    testkit::WsClient ws(srv->port(), "/ws");
    ws.send("ciao");
    EXPECT_EQ(ws.receive(), "ciao");
    srv.reset();
    EXPECT_EQ(ws.wait_closed(), 1001) << k.reason;
    auto reason = ws.close_reason();
    ASSERT_TRUE(reason) << k.reason;
    EXPECT_EQ(reason->second, k.reason);
  }
}

namespace {

// Hands the test each connection's socket, to send on from outside.
struct Sockets {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<web::WebSocket>> open;
  std::shared_ptr<web::WebSocket> wait_for(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(3), [&] { return open.size() >= n; });
    return open.size() >= n ? open[n - 1] : nullptr;
  }
};

struct KeptSession : web::WsSession {
  Sockets& sockets;
  explicit KeptSession(Sockets& s) : sockets(s) {}
  void on_open(const std::shared_ptr<web::WebSocket>& s) override {
    std::lock_guard lock(sockets.m);
    sockets.open.push_back(s);
    sockets.cv.notify_all();
  }
  void on_text(const std::string&) override {}
};

}  // namespace

// A peer that stops reading is dropped once its queue holds too many
// frames, however few bytes they are; a frame larger than the byte limit
// still goes to a queue that is empty, and one buffer may be queued on
// several connections.
TEST(WebSocketSessions, QueuesAreBoundedInFramesAndBytes) {
  Sockets sockets;
  web::Router router;
  router.websocket("/ws", [&sockets](web::Request&) { return std::make_unique<KeptSession>(sockets); });
  {
    web::ServerOptions o;
    o.ws_max_queued_bytes = 64 * 1024;
    testkit::TestServer srv(router, o);
    testkit::WsClient reader(srv.port(), "/ws");
    testkit::WsClient other(srv.port(), "/ws");
    auto to_reader = sockets.wait_for(1);
    auto to_other = sockets.wait_for(2);
    ASSERT_TRUE(to_reader && to_other);
    auto large = std::make_shared<const std::string>(256 * 1024, 'g');
    EXPECT_TRUE(to_reader->send_shared(large));
    EXPECT_TRUE(to_other->send_shared(large));
    EXPECT_EQ(reader.receive(), *large);
    EXPECT_EQ(other.receive(), *large);
  }
  // 40 MB in all: within the byte limit, were there no frame limit.
  web::ServerOptions o;
  o.ws_max_queued_bytes = 64u << 20;
  o.ws_max_queued_frames = 100;
  testkit::TestServer srv(router, o);
  testkit::WsClient reader(srv.port(), "/ws");
  auto to_reader = sockets.wait_for(3);
  testkit::WsClient sleeper(srv.port(), "/ws");  // never reads
  auto to_sleeper = sockets.wait_for(4);
  ASSERT_TRUE(to_reader && to_sleeper);
  const std::string frame(1000, 'f');
  int taken = 0;
  while (taken < 40000 && to_sleeper->send_text(frame)) ++taken;
  EXPECT_LT(taken, 40000);
  EXPECT_FALSE(to_sleeper->is_open());
  EXPECT_FALSE(to_sleeper->send_text("dopo"));
  // The others are served as before.
  EXPECT_TRUE(to_reader->send_text("ancora"));
  EXPECT_EQ(reader.receive(), "ancora");
}
