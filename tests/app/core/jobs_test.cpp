// Jobs: long work on a pool of its own, seen only by its owner through its
// page and its state, kept a while after it ends.
#include "app/core/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/core/jobs_routes.h"
#include "app_fixture.h"
#include "jobs_support.h"
#include "platform/web/error.h"

using apptest::add_colleague;
using apptest::AppFixture;
using apptest::kColleague;
using apptest::kColleaguePassword;
using platform::Json;
namespace jobs = novatrio::jobs;
using namespace std::chrono_literals;

namespace {

std::int64_t admin_id(AppFixture& f) {
  auto db = f.db();
  return db.scalar<std::int64_t>("SELECT id FROM utenti WHERE email = ?", apptest::kAdminEmail);
}

// Work that reports a step and then waits until released.
struct Held {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reported{false};

  std::function<jobs::Outcome(novatrio::Progress&)> work(jobs::Outcome outcome) {
    return [this, outcome](novatrio::Progress& p) {
      p.step("Lettura dei record", 10, "record");
      p.advance(3);
      reported = true;
      released.wait();
      return outcome;
    };
  }
};

jobs::Spec spec(std::int64_t owner, std::function<jobs::Outcome(novatrio::Progress&)> work) {
  jobs::Spec s("prova", "Operazione di prova", "/ui", "Torna alla home");
  s.owner = owner;
  s.work = std::move(work);
  return s;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

// As a page shows it.
std::string html(std::string text) {
  for (std::size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 5) text.replace(at, 1, "&#39;");
  return text;
}

}  // namespace

TEST(Jobs, OnlyTheOwnerSeesTheJobWhileItRunsAndAfter) {
  Held held;
  AppFixture f;
  add_colleague(f);
  auto owner = f.signed_in();
  auto colleague = f.signed_in(kColleague, kColleaguePassword);
  auto id = jobs::of(*f.app).start(spec(admin_id(f), held.work(jobs::go_to("/persone?import_ok=1", "Fatto."))));
  ASSERT_TRUE(id);
  const std::string url = jobs::page_url(*id);
  ASSERT_TRUE(eventually([&] { return held.reported.load(); }));

  Json s = owner.get(url + "/stato").json();
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["waiting"], false);
  EXPECT_EQ(s["label"], "Lettura dei record");
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["total"], 10);
  EXPECT_EQ(s["unit"], "record");
  EXPECT_EQ(s["text"], "3 di 10 record");
  EXPECT_EQ(s["percent"], 30);
  auto page = owner.get(url);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<noscript><meta http-equiv=\"refresh\" content=\"3\"></noscript>"));
  EXPECT_TRUE(has(page.body, "aria-valuenow=\"30\""));
  EXPECT_TRUE(has(page.body, "style=\"width: 30%\""));
  EXPECT_TRUE(has(page.body, "Lettura dei record"));
  EXPECT_TRUE(has(page.body, "3 di 10 record"));
  EXPECT_TRUE(has(page.body, "<script src=\"/static/js/lavoro.js\">"));

  for (const std::string& target : {url, url + "/stato", url + "/documento", std::string("/lavori/nessuno")})
    EXPECT_EQ(colleague.get(target).status, 404) << target;
  EXPECT_EQ(owner.get("/lavori/nessuno/stato").status, 404);
  auto anonymous = f.client();
  EXPECT_EQ(anonymous.get(url).status, 303);
  EXPECT_EQ(anonymous.get(url).header("location"), "/login");

  held.release.set_value();
  auto done = apptest::finish_job(owner, url);
  EXPECT_EQ(done.status["state"], "done");
  EXPECT_EQ(done.status["redirect"], "/persone?import_ok=1");
  EXPECT_EQ(done.page.status, 303);
  EXPECT_EQ(done.page.header("location"), "/persone?import_ok=1");
  EXPECT_TRUE(done.page.header("set-cookie").value_or("").starts_with(std::string(novatrio::kFlashCookie) + "=Fatto."));
  // Coming back later leads to the same place; a colleague still finds nothing.
  EXPECT_EQ(owner.get(url).header("location"), "/persone?import_ok=1");
  EXPECT_EQ(colleague.get(url + "/stato").status, 404);
}

TEST(Jobs, EachEndShowsItsOutcomeOrItsItalianMessage) {
  AppFixture f;
  auto c = f.signed_in();
  jobs::Outcome message;
  message.message = "Documento pronto.";
  jobs::Outcome file;
  file.download = "%PDF-contenuto";
  file.download_type = "application/pdf";
  file.download_name = "atto.pdf";
  struct Case {
    const char* name;
    std::function<jobs::Outcome(novatrio::Progress&)> work;
    const char* state;
    int page_status;
    std::string shown;  // on the page (or in the state's error)
  };
  const Case cases[] = {
      {"message", [&](novatrio::Progress&) { return message; }, "done", 200, "Documento pronto."},
      {"download", [&](novatrio::Progress&) { return file; }, "done", 200, "Scarica atto.pdf"},
      {"worded failure", [](novatrio::Progress&) -> jobs::Outcome { throw jobs::Failure("XML non valido: riga 3"); },
       "failed", 400, "XML non valido: riga 3"},
      {"refusal",
       [](novatrio::Progress&) -> jobs::Outcome {
         throw platform::web::HttpError(500, "Errore nell'invio dell'email: rifiutata");
       },
       "failed", 500, "Errore nell'invio dell'email: rifiutata"},
      {"unexpected", [](novatrio::Progress&) -> jobs::Outcome { throw std::runtime_error("sqlite: disk I/O error"); },
       "failed", 500, jobs::kUnexpectedFailure},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto id = jobs::of(*f.app).start(spec(admin_id(f), k.work));
    ASSERT_TRUE(id);
    auto done = apptest::finish_job(c, jobs::page_url(*id));
    EXPECT_EQ(done.status["state"], k.state);
    EXPECT_EQ(done.page.status, k.page_status);
    EXPECT_TRUE(has(done.page.body, html(k.shown))) << done.page.body;
    if (std::string(k.state) == "failed") {
      EXPECT_EQ(done.status["error"], k.shown);
      EXPECT_EQ(done.status["status"], k.page_status);
      EXPECT_FALSE(has(done.page.body, "sqlite"));  // what was not worded for the user stays in the log
      EXPECT_TRUE(has(done.page.body, "href=\"/ui\">Torna alla home</a>"));
    }
  }
  // The file is there to fetch, named, as often as asked.
  auto id = jobs::of(*f.app).start(spec(admin_id(f), [&](novatrio::Progress&) { return file; }));
  auto done = apptest::finish_job(c, jobs::page_url(*id));
  EXPECT_EQ(done.status["download"], jobs::page_url(*id) + "/documento");
  for (int i = 0; i < 2; ++i) {
    auto r = c.get(jobs::page_url(*id) + "/documento");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "%PDF-contenuto");
    EXPECT_EQ(r.header("content-type"), "application/pdf");
    EXPECT_TRUE(has(r.header("content-disposition").value_or(""), "atto.pdf"));
  }
  EXPECT_TRUE(has(c.get(jobs::page_url(*id) + "?scarica=1").body, "data-fetch-now"));
}

TEST(Jobs, FinishedJobsAreKeptBoundedInNumberAndAge) {
  auto quick = [](novatrio::Progress&) { return jobs::go_to("/ui"); };
  {
    jobs::Jobs j({.threads = 1, .kept = 3, .kept_for = std::chrono::hours(1), .kept_bytes = 1u << 20, .per_owner = 10});
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(*j.start(spec(1, quick)));
    ASSERT_TRUE(eventually([&] { return j.find(ids.back(), 1) && j.find(ids.back(), 1)->state == jobs::State::done; }));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(j.find(ids[i], 1).has_value(), i >= 3) << i;
  }
  {
    // Files of finished jobs are held in memory: past their bound the oldest go.
    jobs::Jobs j(
        {.threads = 1, .kept = 100, .kept_for = std::chrono::hours(1), .kept_bytes = 10u << 20, .per_owner = 10});
    auto document = [](novatrio::Progress&) {
      jobs::Outcome o;
      o.download = std::string(4u << 20, 'd');
      return o;
    };
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(*j.start(spec(1, document)));
    ASSERT_TRUE(j.drain(5s));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(j.find(ids[i], 1).has_value(), i >= 2) << i;
  }
  {
    jobs::Jobs j({.threads = 1,
                  .kept = 100,
                  .kept_for = std::chrono::milliseconds(50),
                  .kept_bytes = 1u << 20,
                  .per_owner = 10});
    auto id = *j.start(spec(1, quick));
    ASSERT_TRUE(eventually([&] {
      auto s = j.find(id, 1);
      return s && s->state == jobs::State::done;
    }));
    std::this_thread::sleep_for(120ms);
    EXPECT_FALSE(j.find(id, 1));
  }
}

TEST(Jobs, OneUserCannotQueueWithoutBound) {
  jobs::Jobs j({.threads = 1, .kept = 100, .kept_for = std::chrono::hours(1), .kept_bytes = 1u << 20, .per_owner = 2});
  Held held;
  ASSERT_TRUE(j.start(spec(1, held.work(jobs::go_to("/ui")))));
  ASSERT_TRUE(j.start(spec(1, held.work(jobs::go_to("/ui")))));
  EXPECT_FALSE(j.start(spec(1, held.work(jobs::go_to("/ui")))));
  EXPECT_TRUE(j.start(spec(2, held.work(jobs::go_to("/ui")))));  // a colleague still may
  held.release.set_value();
  EXPECT_TRUE(j.drain(5s));
}

TEST(Jobs, TheRefusalIsAnItalianPage) {
  Held held;  // outlives the application, whose jobs still run its work as the test ends
  AppFixture f;
  auto c = f.signed_in();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(jobs::of(*f.app).start(spec(admin_id(f), held.work(jobs::go_to("/ui")))));
  auto r = c.post_multipart("/persone/import_xml", {}, {{"file", "p.xml", "text/xml", "<anagrafica/>"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(has(r.body, jobs::kTooManyJobs)) << r.body;
  held.release.set_value();
  // The held work refers to `held`: it ends before `held` goes.
  EXPECT_TRUE(jobs::of(*f.app).drain(5s));
}

TEST(Jobs, AStopWaitsForRunningWorkUpToItsGraceAndTakesNoMore) {
  jobs::Jobs j({.threads = 2, .kept = 100, .kept_for = std::chrono::hours(1), .kept_bytes = 1u << 20, .per_owner = 10});
  Held held;
  auto id = *j.start(spec(1, held.work(jobs::go_to("/ui"))));
  ASSERT_TRUE(eventually([&] { return held.reported.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(j.drain(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_FALSE(j.start(spec(1, held.work(jobs::go_to("/ui")))));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held.release.set_value();
  });
  EXPECT_TRUE(j.drain(5s));
  releaser.join();
  EXPECT_EQ(j.find(id, 1)->state, jobs::State::done);
}

TEST(Jobs, ADatabaseReplacementRunsAloneAmongJobs) {
  jobs::Jobs j({.threads = 3, .kept = 100, .kept_for = std::chrono::hours(1), .kept_bytes = 1u << 20, .per_owner = 10});
  Held import_job;
  auto running = *j.start(spec(1, import_job.work(jobs::go_to("/ui"))));
  ASSERT_TRUE(eventually([&] { return import_job.reported.load(); }));
  std::atomic<bool> swapping{false}, overlapped{false};
  auto restore = spec(1, [&](novatrio::Progress&) {
    swapping = true;
    std::this_thread::sleep_for(100ms);
    swapping = false;
    return jobs::go_to("/ui");
  });
  restore.touches = jobs::Touches::database_alone;
  auto swap = *j.start(std::move(restore));
  auto later = spec(1, [&](novatrio::Progress&) {
    if (swapping) overlapped = true;
    return jobs::go_to("/ui");
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(j.find(swap, 1)->started);  // waits for the import
  EXPECT_FALSE(swapping);
  import_job.release.set_value();
  ASSERT_TRUE(eventually([&] { return swapping.load(); }));
  auto after = *j.start(std::move(later));  // starts while the swap runs: it waits for it
  EXPECT_TRUE(j.drain(5s));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(j.find(running, 1)->state, jobs::State::done);
  EXPECT_EQ(j.find(after, 1)->state, jobs::State::done);
}
