// A route with a pool of its own: however many of its requests wait
// there, the other long handlers (a sign-in's password check) run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/web/cpu_budget.h"
#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;

namespace {

TEST(RoutePools, HeavyWorkQueuesOnItsOwnPoolAndLeavesTheSharedOneFree) {
  // More than the shared pool has threads.
  const int kHeavy = static_cast<int>(2 * std::max(4u, 2 * web::usable_cpus()) + 2);
  std::atomic<bool> release{false};
  std::atomic<int> inside{0}, most{0};
  auto heavy = [&](web::Request&) {
    int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
    return web::Response::json(true);
  };
  web::Router router;
  router.post("/documento", heavy).runs_long_in("documenti", 2);
  router.post("/altro-documento", heavy).runs_long_in("documenti", 1);  // the pool keeps its two threads
  router.post("/accesso", [](web::Request&) { return web::Response::json("ok"); }).runs_long();
  testkit::TestServer srv(router);

  std::vector<std::thread> waiting;
  for (int i = 0; i < kHeavy; ++i)
    waiting.emplace_back([&srv, i] { srv.client().post_form(i % 2 ? "/documento" : "/altro-documento", {}); });
  while (inside.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto start = std::chrono::steady_clock::now();
  auto r = srv.client().post_form("/accesso", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the sign-in waited";
  release = true;
  for (auto& t : waiting) t.join();
  EXPECT_EQ(most.load(), 2);
}

}  // namespace
