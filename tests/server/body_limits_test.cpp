// How much of a body the server takes, and how many large ones at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/http/multipart.h"
#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using testkit::Client;

namespace {

constexpr std::size_t kKiB = 1024;

struct Echo {
  web::Router router;
  Echo() {
    auto sizes = [](web::Request& r) {
      std::size_t n = r.body.size();
      for (const auto& [k, v] : r.form) n += v.size();
      for (const auto& [k, f] : r.files) n += f->size;
      return web::Response::json(n);
    };
    router.post("/small", sizes);
    router.post("/uploads", sizes).max_body(1024 * kKiB);
    router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  }
};

std::string request_head(const std::string& target, const std::string& ctype, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + ctype +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

TEST(BodyLimits, FollowTheRouteAndKeepMemorySmall) {
  Echo app;
  web::ServerOptions o;
  o.max_body_bytes = 64 * kKiB;
  o.max_form_text_bytes = 48 * kKiB;
  testkit::TestServer srv(app.router, o);
  const std::string text30(30 * kKiB, 't'), file200(200 * kKiB, 'f'), file2m(2048 * kKiB, 'g');
  struct Case {
    std::string name, target;
    testkit::Fields fields;
    std::vector<testkit::FilePart> files;
    int status;
  } cases[] = {
      {"a file past the default limit", "/small", {}, {{"f", "a.bin", "", file200}}, 413},
      {"the same file where uploads go", "/uploads", {}, {{"f", "a.bin", "", file200}}, 200},
      {"past the route's own limit", "/uploads", {}, {{"f", "a.bin", "", file2m}}, 413},
      {"text fields past their share", "/uploads", {{"a", text30}, {"b", text30}}, {}, 413},
      {"one text field and a file", "/uploads", {{"a", text30}}, {{"f", "a.bin", "", file200}}, 200},
  };
  for (const auto& k : cases) {
    Client c = srv.client();
    auto r = c.post_multipart(k.target, k.fields, k.files);
    EXPECT_EQ(r.status, k.status) << k.name;
  }
  // Held in memory: never past the server's limit, whatever the route takes.
  Client c = srv.client();
  EXPECT_EQ(c.post_form("/uploads", {{"a", std::string(100 * kKiB, 'u')}}).status, 413);
  EXPECT_EQ(srv.client().post_form("/uploads", {{"a", text30}}).status, 200);
}

// With the server's own settings a body held in memory stays far below the
// 8 MiB that thirty-two anonymous requests could turn into gigabytes.
TEST(BodyLimits, TheDefaultKeepsBodiesInMemorySmall) {
  Echo app;
  testkit::TestServer srv(app.router);
  struct Case {
    std::size_t bytes;
    int status;
  } cases[] = {{900 * kKiB, 200}, {2048 * kKiB, 413}, {8192 * kKiB, 413}};
  for (const auto& k : cases) {
    auto r = srv.client().request("POST", "/small", std::string(k.bytes, 'j'), "application/json");
    EXPECT_EQ(r.status, k.status) << k.bytes;
  }
}

// One slot for large bodies and one event loop: a second large body waits
// for the slot, while small bodies and other requests are served.
TEST(BodyLimits, LargeBodiesWaitForASlotWithoutHoldingTheLoop) {
  Echo app;
  web::ServerOptions o;
  o.threads = 1;
  o.max_large_bodies = 1;
  o.large_body_bytes = 4 * kKiB;
  testkit::TestServer srv(app.router, o);
  const std::string body(16 * kKiB, 'x');

  testkit::RawConnection holder(srv.port());
  holder.send(request_head("/uploads", "text/plain", body.size()) + body.substr(0, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // No declared length: it waits once it has grown large.
  testkit::RawConnection waiter(srv.port());
  std::string chunked = "POST /uploads HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "1000\r\n" + std::string(4 * kKiB, 'w') + "\r\n";
  waiter.send(chunked + "0\r\n\r\n");
  EXPECT_EQ(waiter.receive(std::chrono::milliseconds(300)), "");

  EXPECT_EQ(srv.client().post_form("/small", {{"a", "piccolo"}}).status, 200);
  EXPECT_EQ(srv.client().get("/ping").status, 200);

  holder.send(body.substr(1000));
  EXPECT_EQ(holder.receive().rfind("HTTP/1.1 200", 0), 0u);
  std::string late = waiter.receive();
  EXPECT_EQ(late.rfind("HTTP/1.1 200", 0), 0u) << late;
  EXPECT_NE(late.find(std::to_string(16 * kKiB)), std::string::npos) << late;
}

// Parallel anonymous forms of 240 MiB each: answered at once, nothing read.
TEST(BodyLimits, ParallelHugeFormsCostNoMemory) {
  Echo app;
  testkit::TestServer srv(app.router);
  constexpr std::uint64_t kBody = 240ull << 20;
  auto rss0 = testkit::resident_bytes();
  std::vector<testkit::Client::Streamed> out(8);
  std::vector<std::thread> senders;
  for (auto& o : out)
    senders.emplace_back([&] {
      o = Client(srv.port()).stream_body(
          request_head("/small", "multipart/form-data; boundary=b", kBody) +
              "--b\r\nContent-Disposition: form-data; name=\"testo\"\r\n\r\n",
          kBody);
    });
  for (auto& t : senders) t.join();
  for (const auto& o : out) {
    EXPECT_EQ(o.reply.rfind("HTTP/1.1 413", 0), 0u) << o.reply.substr(0, 80);
    EXPECT_LT(o.body_sent, kBody / 8);
  }
  EXPECT_LT(testkit::resident_bytes(), rss0 + (64u << 20));
}
