// Memory that a large request used goes back to the system within a few
// seconds of its answer: resident memory falls back near the idle size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

// Each handler keeps a little of what it made, as sessions, caches and
// log lines do while work runs: those survivors sit among the freed
// memory, and the heap cannot shrink past them by itself.
struct Heavy {
  web::Router router;
  std::mutex kept_mutex;
  std::deque<std::string> kept;
  std::atomic<std::uint64_t> peak{0};

  void keep(const std::string& s) {
    std::lock_guard lock(kept_mutex);
    kept.push_back(s);
  }
  void note_peak() {
    std::uint64_t now = testkit::resident_bytes(), seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }

  Heavy() {
    router.post("/json", [this](web::Request& r) {
      std::size_t n = 0;
      for (const auto& item : r.json())
        if (++n % 500 == 0) keep(item["nome"].get<std::string>());
      note_peak();
      return web::Response::json(n);
    });
    router.post("/build", [this](web::Request&) {
      std::vector<std::string> rows;
      for (int i = 0; i < 200000; ++i) {
        rows.emplace_back(900, static_cast<char>('a' + i % 26));
        if (i % 500 == 0) keep("riga " + std::to_string(i));
      }
      note_peak();
      return web::Response::json(rows.size());
    }).runs_long();
    router.get("/export", [this](web::Request&) {
      std::vector<std::string> lines;
      for (int i = 0; i < 600000; ++i) {
        lines.push_back("Pratica n. " + std::to_string(i) + ";Rossi Mario;compenso 1.229,12 euro;nota");
        if (i % 500 == 0) keep(lines.back());
      }
      std::string out;
      for (const auto& l : lines) out.append(l).push_back('\n');
      note_peak();
      return web::Response::text(out, 200, "text/csv");
    });
    router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  }
};

std::string people_json(int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += R"({"nome":"Mario Rossi )" + std::to_string(i) +
         R"(","codice_fiscale":"RSSMRA80A01H501U","note":"cliente dal 2019, pratiche di lavoro"})";
  }
  return s + "]";
}

}  // namespace

TEST(MemoryRelease, ResidentMemoryFallsBackAfterLargeRequests) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
  Heavy app;
  web::ServerOptions o;
  o.max_body_bytes = 64 * kMiB;
  testkit::TestServer srv(app.router, o);
  ASSERT_EQ(srv.client().get("/ping").status, 200);
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t idle = testkit::resident_bytes();
  struct Case {
    std::string name, method, target, body;
  } cases[] = {
      {"a JSON body read into a document", "POST", "/json", people_json(150000)},
      {"work on the long-work pool", "POST", "/build", ""},
      {"a large answer built from many rows", "GET", "/export", ""},
  };
  for (auto& k : cases) {
    app.peak = 0;
    {
      testkit::Client c = srv.client();
      auto r = c.request(k.method, k.target, k.body, k.body.empty() ? "" : "application/json");
      ASSERT_EQ(r.status, 200) << k.name << ": " << r.body.substr(0, 200);
    }
    k.body = std::string();
    k.body.shrink_to_fit();
    // Large enough to matter, or the case shows nothing.
    EXPECT_GT(app.peak.load(), idle + 80 * kMiB) << k.name;
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t rss = testkit::resident_bytes();
    while (rss > idle + 32 * kMiB && std::chrono::steady_clock::now() - t0 < 5s) {
      std::this_thread::sleep_for(100ms);
      rss = testkit::resident_bytes();
    }
    EXPECT_LT(rss, idle + 32 * kMiB) << k.name << ": idle " << idle / kMiB << " MiB, peak "
                                     << app.peak.load() / kMiB << " MiB, " << rss / kMiB << " MiB after 5 s";
  }
}
