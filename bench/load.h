#pragma once
// What the in-process load benches share: a server sized like the real one,
// clients that each send a run of requests from their own thread, and the
// figures of the run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Replaces the tests' four-thread server by one with twice the cores; gives
// back its thread count.
inline int use_real_server(apptest::AppFixture& f, bool access_log = true) {
  f.server.reset();
  platform::web::ServerOptions o;
  o.session_key = apptest::kSessionKey;
  o.access_log = access_log;
  o.threads = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
  f.server = std::make_unique<testkit::TestServer>(f.router, o);
  return o.threads;
}

struct Result {
  std::vector<double> ms;
  int failures = 0;
  std::size_t bytes = 0;
  std::uint64_t digest = 0;  // of the first client's last body: the pages must not change
  double wall_s = 0;
};

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// The first `n_clients` clients each send `per_client` requests made by
// `send(client, index of the client, i)`, after one warm-up (i = -1: the
// connection and the statement caches).
template <class Send>
Result measure(std::vector<testkit::Client>& clients, std::size_t n_clients, int per_client, Send send) {
  std::vector<Result> parts(n_clients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < n_clients; ++t)
    threads.emplace_back([&, t] {
      send(clients[t], t, -1);
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        testkit::Reply r = send(clients[t], t, i);
        parts[t].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) ++parts[t].failures;
        parts[t].bytes = r.body.size();
        if (i == per_client - 1) parts[t].digest = fnv1a(r.body);
      }
    });
  for (auto& th : threads) th.join();
  Result all;
  all.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : parts) {
    all.ms.insert(all.ms.end(), p.ms.begin(), p.ms.end());
    all.failures += p.failures;
    all.bytes = std::max(all.bytes, p.bytes);
  }
  all.digest = parts.empty() ? 0 : parts[0].digest;
  return all;
}

// The same GET from every client.
inline Result measure_get(std::vector<testkit::Client>& clients, std::size_t n_clients, const std::string& target,
                          int per_client) {
  return measure(clients, n_clients, per_client,
                 [&target](testkit::Client& c, std::size_t, int) { return c.get(target); });
}

}  // namespace bench
