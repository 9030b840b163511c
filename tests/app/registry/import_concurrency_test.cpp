// A large people import runs while colleagues go on working: their posts,
// pages and static files answer within their usual latency, nothing is
// refused and nothing they typed is lost, and the import stores everyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "import_support.h"

namespace {

using apptest::AppFixture;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// People enough that the import's work lasts seconds on a CI machine of
// two cores, longer than a request may wait for the write lock, when it
// held the lock throughout or indexed the people for the search inside its
// transaction. Its one transaction still holds the lock while the rows and
// their indexes are written, a fraction of a second for these.
constexpr int kPeople = 100000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer makes every write several times slower, the import's included.
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

std::string people_file(int n) {
  std::string out = "<?xml version=\"1.0\"?>\n<anagrafica>";
  out.reserve(static_cast<std::size_t>(n) * 64 + 64);
  for (int i = 0; i < n; ++i) {
    out += "<persona><cognome>Importato ";
    out += std::to_string(i);
    out += "</cognome><nome>Anna</nome></persona>";
  }
  return out + "</anagrafica>";
}

// What a colleague does meanwhile: a new person, the static file every page
// loads, a person's page.
struct Probe {
  const char* name;
  Ms bound;  // the answer within it, import or not
};

}  // namespace

TEST(ImportConcurrency, PostsPagesAndStaticFilesAnswerWhileALargeImportRuns) {
  AppFixture f;
  auto importer = f.signed_in();
  auto colleague = f.signed_in();
  std::string file = people_file(kPeople);

  const Probe probes[] = {{"new person", Ms(1500)}, {"static file", Ms(500)}, {"person page", Ms(1500)}};
  int posted = 0;
  std::int64_t page_id = 0;
  auto run_probe = [&](const Probe& p) {
    auto t0 = Clock::now();
    testkit::Reply r;
    if (std::string(p.name) == "new person") {
      r = colleague.post_form("/persone/new", {{"cognome", "Collega " + std::to_string(posted)}, {"nome", "Marco"}});
      if (r.status == 303) ++posted;
      if (page_id == 0 && r.status == 303) page_id = std::stoll(r.header("location").value_or("/persone/0").substr(9));
    } else if (std::string(p.name) == "static file") {
      r = colleague.get("/static/css/app.css");
    } else {
      r = colleague.get("/persone/" + std::to_string(page_id) + "/edit");
    }
    return std::make_pair(r.status, std::chrono::duration_cast<Ms>(Clock::now() - t0));
  };

  // Idle, the usual latency (and the page to open later).
  for (const auto& p : probes) {
    auto [status, took] = run_probe(p);
    ASSERT_LT(status, 400) << p.name;
    EXPECT_LT(took, p.bound) << p.name << " while idle";
  }

  std::atomic<bool> done{false};
  testkit::Reply imported;
  auto t_import = Clock::now();
  std::thread import([&] {
    imported = import_test::upload(importer, "/persone/import_xml", file, "anagrafica.xml");
    done = true;
  });
  std::vector<Ms> worst(std::size(probes), Ms(0));
  int rounds = 0;
  const int posted_before = posted;
  while (!done.load()) {
    for (std::size_t i = 0; i < std::size(probes); ++i) {
      auto [status, took] = run_probe(probes[i]);
      EXPECT_LT(status, 400) << probes[i].name << " during the import";
      worst[i] = std::max(worst[i], took);
    }
    ++rounds;
    std::this_thread::sleep_for(Ms(20));
  }
  import.join();
  auto import_took = std::chrono::duration_cast<Ms>(Clock::now() - t_import);

  EXPECT_EQ(imported.status, 303) << imported.body.substr(0, 200);
  EXPECT_EQ(imported.header("location").value_or("").find("import_error"), std::string::npos);
  EXPECT_GE(rounds, 3) << "the import (" << import_took.count() << " ms) left no time to look";
  for (std::size_t i = 0; i < std::size(probes); ++i)
    EXPECT_LT(worst[i], probes[i].bound * kSlowdown) << probes[i].name << " during an import of " << import_took.count()
                                                    << " ms";
  // Everyone is there once: the import's people and the colleague's.
  EXPECT_EQ(import_test::count(f, "SELECT count(*) FROM persone WHERE cognome LIKE 'Importato %'"), kPeople);
  EXPECT_EQ(import_test::count(f, "SELECT count(*) FROM persone WHERE cognome LIKE 'Collega %'"), posted);
  EXPECT_GT(posted, posted_before);
}
