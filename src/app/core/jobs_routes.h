#pragma once
// Starting a job from a request, and the job's pages: /lavori/{id} (its
// progress, then its outcome), /lavori/{id}/stato (the same as JSON, which
// the page polls) and /lavori/{id}/documento (a finished job's file).
#include <string>

#include "app/core/handler.h"
#include "app/core/jobs.h"

namespace novatrio::jobs {

// The page of job `id`.
std::string page_url(const std::string& id);

// Starts the work for the signed-in user and sends the browser to its page
// (303); too many jobs under way answer 429 with kTooManyJobs.
platform::web::Response start_for_page(Ctx& c, Spec spec);
// The same for a script: {"ok": true, "job": page, "status": JSON url}, or
// {"ok": false, "error": kTooManyJobs}.
platform::web::Response start_for_script(Ctx& c, Spec spec);

// "1.234 di 5.000 persone", "3,4 MB di 12,0 MB": a step's progress in words.
std::string progress_text(std::uint64_t done, std::uint64_t total, const std::string& unit);

void mount_job_routes(Routes& r);

}  // namespace novatrio::jobs
