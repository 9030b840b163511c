// Large imports and short searches against the rest of the office, the
// application in-process on a temporary installation. Each figure is given
// as a ratio to the same work with nothing else running.
//   bulk_bench during [people = 100000]   a form post and a static file during an import
//   bulk_bench commit [people = 100000]   how long the import keeps another writer waiting
//   bulk_bench search [people = 650000]   a 1-, 2- and 3-character people search
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/registry/import_persone.h"
#include "app/registry/search.h"
#include "load.h"
#include "names.h"

namespace {

using bench::Clock;
using bench::percentile;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::kCities;
using bench::kNames;
using bench::kSurnames;

// n people, each with a tax code of its own, within the tags an import reads.
std::string people_file(int n) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<anagrafica>\n";
  x.reserve(static_cast<std::size_t>(n) * 150);
  for (int i = 0; i < n; ++i)
    x += "<persona><cognome>" + std::string(kSurnames[i % 21]) + std::to_string(i) + "</cognome><nome>" +
         kNames[i % 14] + "</nome><codfisc>CF" + std::to_string(10'000'000 + i) + "</codfisc><email>p" +
         std::to_string(i) + "@example.it</email><citta>" + kCities[i % 8] + "</citta></persona>\n";
  return x + "</anagrafica>\n";
}

struct Stats {
  double p50 = 0, p95 = 0, max = 0;
  int failures = 0;
};

Stats stats(const std::vector<double>& ms, int failures) {
  Stats s{percentile(ms, 0.5), percentile(ms, 0.95), 0, failures};
  for (double v : ms) s.max = std::max(s.max, v);
  return s;
}

// The ratios that tell whether the import got in the way: its p95 and its
// slowest answer during the import, each to its p95 alone.
void print(const char* what, const Stats& idle, const Stats& busy) {
  auto ratio = [&](double v) { return idle.p95 > 0 ? v / idle.p95 : 0.0; };
  std::printf("%-26s a riposo p95 %7.2f ms | durante p50 %7.2f  p95 %8.2f  max %8.2f ms | p95 %6.2fx  max %7.2fx%s\n",
              what, idle.p95, busy.p50, busy.p95, busy.max, ratio(busy.p95), ratio(busy.max),
              busy.failures ? "  (risposte non riuscite)" : "");
}

// A form post and a static file, each from its own client, first alone and
// then while another client uploads the people file.
int during(int n) {
  apptest::AppFixture f;
  bench::use_real_server(f, false);
  auto importer = f.signed_in();
  auto poster = f.signed_in();
  auto reader = f.client();
  const std::string file = people_file(n);
  int seq = 0;
  auto post = [&] {
    auto r = poster.post_form("/persone/new", {{"cognome", "Concorrente" + std::to_string(seq++)}});
    return r.status == 303;
  };
  auto fetch = [&] { return reader.get("/static/css/app.css").status == 200; };
  auto sample = [](auto&& send, const std::atomic<bool>* until_done, int count) {
    std::vector<double> ms;
    int failures = 0;
    for (int i = 0; until_done ? !until_done->load() : i < count; ++i) {
      auto t = Clock::now();
      if (!send()) ++failures;
      ms.push_back(ms_since(t));
      if (until_done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stats(ms, failures);
  };
  const Stats post_idle = sample(post, nullptr, 50), static_idle = sample(fetch, nullptr, 200);
  std::atomic<bool> done{false};
  double import_ms = 0;
  int import_status = 0;
  std::thread upload([&] {
    auto t = Clock::now();
    // The import runs as a job, followed to its end.
    auto started = importer.post_multipart("/persone/import_xml", {}, {{"file", "export.xml", "text/xml", file}});
    import_status = started.status;
    const std::string job = started.header("location").value_or("");
    while (job.starts_with("/lavori/")) {
      auto r = importer.get(job + "/stato");
      if (r.status != 200 || r.json()["state"] != "running") {
        import_status = r.status == 200 && r.json()["state"] == "done" ? 303 : 500;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    import_ms = ms_since(t);
    done = true;
  });
  Stats static_busy;
  std::thread statics([&] { static_busy = sample(fetch, &done, 0); });
  const Stats post_busy = sample(post, &done, 0);
  upload.join();
  statics.join();
  std::printf("importazione di %d persone: %.0f ms, risposta %d\n", n, import_ms, import_status);
  print("POST /persone/new", post_idle, post_busy);
  print("GET /static/css/app.css", static_idle, static_busy);
  return 0;
}

// How long each step of the import took.
class StepTimes : public novatrio::Progress {
 public:
  void step(std::string label, std::uint64_t, std::string) override {
    close();
    label_ = std::move(label);
    start_ = Clock::now();
  }
  void advance(std::uint64_t) override {}
  void close() {
    if (!label_.empty()) std::printf("  %-24s %8.0f ms\n", label_.c_str(), ms_since(start_));
    label_.clear();
  }

 private:
  std::string label_;
  Clock::time_point start_;
};

// The longest a small concurrent write waits while the import runs: the
// time the import holds the write lock.
int commit(int n) {
  apptest::AppFixture f;
  {
    auto db = f.db();
    db.exec("CREATE TABLE bench_probe (x INTEGER)");
    db.commit();
  }
  const std::string file = people_file(n);
  auto probe_once = [&] {
    auto db = f.db();
    auto t = Clock::now();
    db.exec("INSERT INTO bench_probe (x) VALUES (1)");
    db.commit();
    return ms_since(t);
  };
  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(probe_once());
  std::atomic<bool> done{false};
  double import_ms = 0;
  std::thread import([&] {
    auto db = f.db();
    StepTimes steps;
    auto t = Clock::now();
    novatrio::import_persone_xml(db, file, steps);
    import_ms = ms_since(t);
    steps.close();
    done = true;
  });
  std::vector<double> busy;
  while (!done) {
    busy.push_back(probe_once());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  import.join();
  const Stats a = stats(idle, 0), b = stats(busy, 0);
  std::printf("importazione di %d persone: %.0f ms in tutto; una scrittura concorrente (%.2f ms a riposo) attende "
              "al massimo %.0f ms, %.2f della durata dell'importazione\n",
              n, import_ms, a.p50, b.max, import_ms > 0 ? b.max / import_ms : 0.0);
  return 0;
}

// n people inserted directly (one transaction), then the searches.
int search(int n) {
  apptest::AppFixture f;
  {
    auto db = f.db();
    db.begin_write();
    std::mt19937 rng(20240611);
    for (int i = 0; i < n; ++i)
      db.exec("INSERT INTO persone (classificazione, cognome, nome, cf, citta) VALUES ('fisica', ?, ?, ?, ?)",
              std::string(kSurnames[rng() % 21]) + (i % 2 ? "" : std::to_string(i % 1000)), kNames[rng() % 14],
              "CF" + std::to_string(10'000'000 + i), kCities[rng() % 8]);
    db.commit();
  }
  auto time_of = [&](auto&& run) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      auto db = f.db();
      auto t = Clock::now();
      run(db);
      ms.push_back(ms_since(t));
    }
    return percentile(ms, 0.5);
  };
  std::printf("%d persone\n", n);
  const double reference = time_of([](auto& db) { novatrio::search_persone(db, "ros", "", "", 0, 50); });
  for (const char* q : {"r", "ro", "ros"}) {
    const double list = time_of([&](auto& db) { novatrio::search_persone(db, q, "", "", 0, 50); });
    const double picker = time_of([&](auto& db) { novatrio::search_people_picker(db, q); });
    std::printf("ricerca «%s»: elenco %8.1f ms (%5.2fx la ricerca di 3 caratteri), selettore %8.1f ms\n", q, list,
                reference > 0 ? list / reference : 0.0, picker);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto count = [&](int fallback) { return argc > 2 ? std::atoi(argv[2]) : fallback; };
  if (mode == "during") return during(count(100'000));
  if (mode == "commit") return commit(count(100'000));
  if (mode == "search") return search(count(650'000));
  std::fprintf(stderr, "uso: bulk_bench during|commit|search [quante persone]\n");
  return 2;
}
