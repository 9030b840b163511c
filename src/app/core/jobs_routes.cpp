#include "app/core/jobs_routes.h"

#include "app/core/app.h"
#include "app/core/render.h"
#include "platform/web/error.h"

namespace novatrio::jobs {

namespace web = platform::web;
using platform::Json;

namespace {

const char* kNotFound = "Operazione non trovata: è terminata da tempo oppure è stata avviata da un altro utente.";

// 1234567 as 1.234.567
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// 3,4 MB
std::string bytes_text(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " byte";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  auto tenths = static_cast<std::uint64_t>(v * 10 + 0.5);
  return grouped(tenths / 10) + "," + std::to_string(tenths % 10) + " " + units[u];
}

Snapshot found(Ctx& c) {
  auto s = of(c.app).find(c.req.path_str("id"), c.me().id);
  if (!s) throw web::HttpError(404, kNotFound);
  return *s;
}

const char* state_name(State s) {
  switch (s) {
    case State::running: return "running";
    case State::done: return "done";
    case State::failed: return "failed";
  }
  return "failed";
}

Json status_json(const Snapshot& s) {
  Json j{{"id", s.id},
         {"kind", s.kind},
         {"title", s.title},
         {"state", state_name(s.state)},
         {"waiting", !s.started},
         {"label", s.label},
         {"done", s.done},
         {"total", s.total},
         {"unit", s.unit}};
  j["text"] = progress_text(s.done, s.total, s.unit);
  j["percent"] = s.total ? Json(std::min<std::uint64_t>(100, s.done * 100 / s.total)) : Json(nullptr);
  if (s.state == State::failed) {
    j["error"] = s.error;
    j["status"] = s.error_status;
  }
  if (s.outcome) {
    if (!s.outcome->redirect.empty()) j["redirect"] = s.outcome->redirect;
    if (!s.outcome->message.empty()) j["message"] = s.outcome->message;
    if (!s.outcome->download.empty()) j["download"] = page_url(s.id) + "/documento";
    j["result"] = s.outcome->json;
  }
  return j;
}

web::Response job_page(Ctx& c) {
  Snapshot s = found(c);
  if (s.outcome && s.outcome->page) return s.outcome->page(c);
  if (s.outcome && !s.outcome->redirect.empty()) {
    web::Response res = web::Response::redirect(s.outcome->redirect, 303);
    if (!s.outcome->flash.empty()) set_flash(res, s.outcome->flash);
    return res;
  }
  jinja::Map job{
      {"id", s.id},
      {"url", page_url(s.id)},
      {"title", s.title},
      {"state", state_name(s.state)},
      {"waiting", !s.started},
      {"label", s.label},
      {"text", progress_text(s.done, s.total, s.unit)},
      {"percent", s.total
                      ? jinja::Value(static_cast<std::int64_t>(std::min<std::uint64_t>(100, s.done * 100 / s.total)))
                      : jinja::Value(nullptr)},
      {"error", s.error},
      {"back", s.back},
      {"back_label", s.back_label}};
  if (s.outcome) {
    job.set("message", s.outcome->message);
    if (!s.outcome->download.empty()) {
      job.set("download", page_url(s.id) + "/documento");
      job.set("download_name", s.outcome->download_name);
    }
  }
  return c.page(
      "lavoro.html",
      {{"job", jinja::Value(std::move(job))}, {"fetch_now", c.req.query_value("scarica").value_or("") == "1"}},
      s.state == State::failed ? s.error_status : 200);
}

web::Response job_status(Ctx& c) { return web::Response::json(status_json(found(c))); }

web::Response job_document(Ctx& c) {
  Snapshot s = found(c);
  if (!s.outcome || s.outcome->download.empty()) throw web::HttpError(404, kNotFound);
  return web::Response::download(s.outcome->download, s.outcome->download_type, s.outcome->download_name);
}

}  // namespace

std::string page_url(const std::string& id) { return "/lavori/" + id; }

std::string progress_text(std::uint64_t done, std::uint64_t total, const std::string& unit) {
  if (unit == "byte") return total ? bytes_text(done) + " di " + bytes_text(total) : bytes_text(done);
  if (!done && !total) return {};
  std::string text = total ? grouped(done) + " di " + grouped(total) : grouped(done);
  return unit.empty() ? text : text + " " + unit;
}

web::Response start_for_page(Ctx& c, Spec spec) {
  spec.owner = c.me().id;
  auto id = of(c.app).start(std::move(spec));
  if (!id) throw web::HttpError(429, kTooManyJobs);
  return web::Response::redirect(page_url(*id), 303);
}

web::Response start_for_script(Ctx& c, Spec spec) {
  spec.owner = c.me().id;
  auto id = of(c.app).start(std::move(spec));
  if (!id) return web::Response::json({{"ok", false}, {"error", kTooManyJobs}});
  return web::Response::json({{"ok", true}, {"job", page_url(*id)}, {"status", page_url(*id) + "/stato"}});
}

void mount_job_routes(Routes& r) {
  r.get("/lavori/{id}", job_page);
  r.get("/lavori/{id}/stato", job_status);
  r.get("/lavori/{id}/documento", job_document);
}

}  // namespace novatrio::jobs
