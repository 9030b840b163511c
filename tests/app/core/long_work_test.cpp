// The long actions run as jobs: each request answers at once with the job,
// the job's state moves through its steps, and its end leads where the
// action led before it ran as a job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app_fixture.h"
#include "jobs_support.h"

using apptest::AppFixture;
using platform::Json;
namespace fs = std::filesystem;

namespace {

std::string repeated(int n, const std::function<std::string(int)>& one) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += one(i);
  return out;
}

std::string people(int n) {
  return "<anagrafica>" +
         repeated(n,
                  [](int i) {
                    return "<persona><cognome>Cognome" + std::to_string(i) + "</cognome><codfisc>CF" +
                           std::to_string(i) + "</codfisc></persona>";
                  }) +
         "</anagrafica>";
}

std::string practices(int n) {
  return "<pratiche>" +
         repeated(n,
                  [](int i) {
                    return "<pratica><numero>" + std::to_string(i) + "</numero><status>In corso</status></pratica>";
                  }) +
         "</pratiche>";
}

std::string invoices(int n) {
  return "<documenti>" +
         repeated(n,
                  [](int i) {
                    return "<documento><fattura>1</fattura><numero>" + std::to_string(i) +
                           "</numero><data>2024-05-01</data></documento>";
                  }) +
         "</documenti>";
}

// The steps seen while the job ran, each one's counts never going back.
void expect_moving(const apptest::FinishedJob& job, const std::set<std::string>& steps) {
  std::map<std::string, std::uint64_t> last;
  for (const auto& s : job.seen) {
    std::string label = s["label"];
    if (s["waiting"] == true || label == "Avvio dell'operazione") continue;  // before the first step
    EXPECT_TRUE(steps.count(label)) << label;
    auto done = s["done"].get<std::uint64_t>();
    if (last.count(label)) {
      EXPECT_GE(done, last[label]) << label;
    }
    last[label] = done;
    if (s["total"].get<std::uint64_t>()) {
      EXPECT_LE(done, s["total"].get<std::uint64_t>()) << label;
    }
  }
  EXPECT_FALSE(last.empty()) << "no step seen while the job ran";
}

}  // namespace

TEST(LongWork, EachLongActionStartsAJobWhoseEndIsTheActionsAnswer) {
  AppFixture f;
  auto c = f.signed_in();
  // Something to archive for the backup to take a while.
  std::ofstream(f.app->settings.attachments_dir / "grande.bin") << std::string(64u << 20, 'x');
  constexpr int kPeople = 20000, kPractices = 5000, kInvoices = 5000;
  auto upload = [&c](const std::string& route, const std::string& xml) {
    return c.post_multipart(route, {}, {{"file", "export.xml", "text/xml", xml}});
  };
  // A script's start ({"ok": true, "job": ...}) as the redirect a form gets.
  auto scripted = [&c](const std::string& target) {
    auto r = c.request("POST", target);
    testkit::Reply as_form;
    as_form.status = r.status == 200 && r.json().value("ok", false) ? 303 : r.status;
    as_form.headers = {{"location", r.json().value("job", "")}};
    return as_form;
  };
  std::string archive;
  struct Case {
    const char* name;
    std::function<testkit::Reply()> start;
    std::set<std::string> steps;
    std::function<std::string()> leads_to;
    std::string flash = {};  // the notice the next page shows, when any
  };
  const Case cases[] = {
      {"people import",
       [&] { return upload("/persone/import_xml", people(kPeople)); },
       {"Lettura del file", "Controllo dei dati", "Scrittura nel database", "Indicizzazione per la ricerca"},
       [] { return "/persone?import_ok=1&created=" + std::to_string(kPeople) + "&reused=0"; }},
      {"practice import",
       [&] { return upload("/pratiche/import_xml", practices(kPractices)); },
       {"Lettura del file", "Controllo dei dati", "Scrittura nel database"},
       [] { return "/pratiche?import_ok=1&created=" + std::to_string(kPractices) + "&skipped=0"; }},
      {"invoice import",
       [&] { return upload("/contabilita/fatture/import_xml", invoices(kInvoices)); },
       {"Lettura del file", "Controllo dei dati", "Scrittura nel database"},
       [] { return "/contabilita/fatture?import_ok=1&imported=" + std::to_string(kInvoices) + "&skipped=0"; }},
      {"backup",
       [&] { return scripted("/tools/backup-now"); },
       {"Archiviazione della cartella di lavoro"},
       [] { return std::string("/settings/backup"); },
       "Backup completato. File creato in: "},
      {"restore",
       [&] { return scripted("/tools/restore-now"); },
       {},
       [] { return std::string("/settings/backup"); },
       "Ripristino completato dal backup"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t0 = std::chrono::steady_clock::now();
    auto started = k.start();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // nobody waits on the work
    ASSERT_EQ(started.status, 303);
    ASSERT_TRUE(started.header("location").value_or("").starts_with("/lavori/"));
    auto job = apptest::finish_job(c, *started.header("location"), std::chrono::milliseconds(2));
    EXPECT_EQ(job.status["state"], "done") << job.status.dump();
    if (!k.steps.empty()) expect_moving(job, k.steps);
    EXPECT_EQ(job.page.status, 303);
    EXPECT_EQ(job.page.header("location"), k.leads_to());
    if (!k.flash.empty()) {
      auto next = c.get(k.leads_to());
      EXPECT_NE(next.body.find(k.flash), std::string::npos) << next.body.substr(0, 200);
    }
  }
  auto db = f.db();
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone"), kPeople);
}
