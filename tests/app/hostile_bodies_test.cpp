// Request bodies made to bring the server down: sign-in bodies meant to
// fill the memory before anyone is known. Each gets the route's usual
// refusal, and the server stays up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app_fixture.h"

// Thirty-two anonymous sign-ins of 8 MiB each at once: each is answered
// 413 before its body is read, and the process's memory hardly moves.
TEST(HostileBodies, ParallelHugeSignInsAreRefusedUnread) {
  apptest::AppFixture f;
  f.client().get("/login");
  constexpr std::uint64_t kBody = 8u << 20;
  const std::string json_start = "{\"email\":\"a@studio.test\",\"password\":\"";
  const std::string form_start = "password=";
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t filler;  // bytes sent after the head
  } cases[] = {
      {"JSON of declared length",
       "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kBody) + "\r\n\r\n" + json_start,
       kBody - json_start.size()},
      {"JSON in one chunk of 8 MiB",
       "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n800000\r\n",
       kBody},
      {"the sign-in form",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(kBody) + "\r\n\r\n" + form_start,
       kBody - form_start.size()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint64_t rss0 = testkit::resident_bytes();
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> peak{rss0};
    std::thread sampler([&] {
      while (sending) {
        std::uint64_t now = testkit::resident_bytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<testkit::Client::Streamed> out(32);
    std::vector<std::thread> senders;
    for (auto& o : out) senders.emplace_back([&] { o = testkit::Client(f.server->port()).stream_body(k.head, k.filler); });
    for (auto& t : senders) t.join();
    sending = false;
    sampler.join();
    for (const auto& o : out) EXPECT_EQ(o.reply.rfind("HTTP/1.1 413", 0), 0u) << o.reply.substr(0, 80);
    EXPECT_LT(peak.load(), rss0 + (48u << 20)) << "peak " << (peak.load() - rss0) / 1024 << " KiB over the start";
  }
  EXPECT_EQ(f.client().post_json("/api/auth/login", {{"email", apptest::kAdminEmail}, {"password", "sbagliata"}}).status,
            401);
}
