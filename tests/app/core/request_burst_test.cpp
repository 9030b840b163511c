// A burst of signed-in requests, many more than the database has
// connections: every one is answered at once, none waits for a connection
// that another request, queued behind it, holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app_fixture.h"

using apptest::AppFixture;

TEST(RequestBurst, ManyMoreRequestsThanConnectionsAreAllAnswered) {
  AppFixture f;
  auto signed_in = f.signed_in();
  const std::string cookie = signed_in.cookie("session").value_or("");
  ASSERT_FALSE(cookie.empty());
  struct Case {
    const char* name;
    std::function<testkit::Reply(testkit::Client&, int)> send;
    int status;
  } cases[] = {
      {"page", [](testkit::Client& c, int) { return c.get("/persone"); }, 200},
      {"form post",
       [](testkit::Client& c, int i) {
         return c.post_form("/persone/new", {{"cognome", "Folla " + std::to_string(i)}});
       },
       303},
  };
  constexpr int kClients = 200;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<testkit::Client> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(f.client());
      clients.back().set_cookie("session", cookie);
    }
    std::atomic<bool> go{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (k.send(clients[i], i).status == k.status) ++answered;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kClients);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  EXPECT_EQ(f.db().scalar<std::int64_t>("SELECT count(*) FROM persone WHERE cognome LIKE 'Folla %'"), kClients);
}
