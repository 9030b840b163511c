#pragma once
// Following a job a request started, as its page does: the state polled
// until the job ends, then the page itself (which leads on when the work
// leads somewhere).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace apptest {

struct FinishedJob {
  std::string url;                   // /lavori/<id>
  platform::Json status;             // the last state read
  std::vector<platform::Json> seen;  // every running state read on the way
  testkit::Reply page;               // GET of the job's page once it ended
};

// The job behind `url` (its page), polled every `every` until it ends.
inline FinishedJob finish_job(testkit::Client& c, const std::string& url,
                              std::chrono::milliseconds every = std::chrono::milliseconds(20),
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  FinishedJob out;
  out.url = url;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = c.get(url + "/stato");
    EXPECT_EQ(r.status, 200) << url << ": " << r.body;
    if (r.status != 200) return out;
    out.status = r.json();
    if (out.status["state"] != "running") break;
    out.seen.push_back(out.status);
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << url << " still running after " << limit.count() << " s";
      return out;
    }
    std::this_thread::sleep_for(every);
  }
  out.page = c.get(url);
  return out;
}

// The job a form post started (303 to its page).
inline FinishedJob finish_started(testkit::Client& c, const testkit::Reply& started) {
  EXPECT_EQ(started.status, 303) << started.body;
  std::string to = started.header("location").value_or("");
  EXPECT_TRUE(to.starts_with("/lavori/")) << to;
  if (!to.starts_with("/lavori/")) return {};
  return finish_job(c, to);
}

// A post that starts a job, read as the answer its route gave before the
// work ran as a job: the job's page once it ended (the redirect where the
// work leads), or, for a failed job, its status with {"detail": message}.
// Any other answer (a refusal before the job) passes through.
inline testkit::Reply answer_after_job(testkit::Client& c, testkit::Reply started) {
  std::string to = started.header("location").value_or("");
  if (started.status != 303 || !to.starts_with("/lavori/")) return started;
  FinishedJob j = finish_job(c, to);
  if (j.status["state"] != "failed") return j.page;
  EXPECT_EQ(j.page.status, j.status["status"]);
  testkit::Reply r;
  r.status = j.status["status"].get<int>();
  r.headers = {{"content-type", "application/json"}};
  r.body = platform::Json{{"detail", j.status["error"]}}.dump();
  return r;
}

// What a script reads at the end of a job it started through a JSON route
// ({"ok": true, "job": ...}): the job's own answer, or {"ok": false,
// "error": ...} when it failed. Refusals pass through as they came.
inline platform::Json script_job_result(testkit::Client& c, const platform::Json& started) {
  if (!started.is_object() || started.value("ok", false) != true || !started.contains("job")) return started;
  FinishedJob j = finish_job(c, started["job"].get<std::string>());
  if (j.status["state"] == "failed") return platform::Json{{"ok", false}, {"error", j.status["error"]}};
  return j.status.value("result", platform::Json());
}

}  // namespace apptest
