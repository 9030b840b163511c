#include "platform/web/dispatch.h"

#include <algorithm>
#include <cstdio>

#include "platform/util/text.h"
#include "platform/web/compression.h"

namespace platform::web::internal {

namespace {

Json detail(Json d) {
  Json j = Json::object();
  j["detail"] = std::move(d);
  return j;
}

Response error_response(const HttpError& e) {
  Response r;
  if (e.is_redirect() && e.detail().is_null()) {
    r.status = e.status();
  } else {
    r = Response::json(detail(e.detail()), e.status());
  }
  for (const auto& h : e.headers()) r.headers.push_back(h);
  return r;
}

}  // namespace

std::string status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

Response status_response(int status, std::string text) {
  return Response::json(detail(text.empty() ? status_text(status) : std::move(text)), status);
}

Dispatcher::Dispatcher(const Router& router, const ServerOptions& options) : router_(router), opt_(options) {
  if (!opt_.session_key.empty()) signer_.emplace(opt_.session_key, opt_.session_max_age);
}

void Dispatcher::load_session(Request& req) const {
  if (!signer_) return;
  auto cookie = req.cookie(opt_.session_cookie);
  if (!cookie) return;
  if (auto data = signer_->decode(*cookie, std::time(nullptr))) req.session.load(std::move(*data));
}

Response Dispatcher::rendered(const Request& req, const Route* route, Response json_answer, const Json& detail) const {
  const ErrorRenderer& render = router_.error_renderer();
  if (!render || (json_answer.status >= 300 && json_answer.status < 400)) return json_answer;
  try {
    auto page = render(ErrorContext{req, route, json_answer.status, detail});
    if (!page) return json_answer;
    // What the refusal carried beyond its detail (a challenge, Allow) stays.
    for (const auto& h : json_answer.headers)
      if (!platform::util::iequals(h.first, "content-type")) page->headers.push_back(h);
    page->status = json_answer.status;
    return std::move(*page);
  } catch (const std::exception& e) {
    log(std::string("[ERROR] error page: ") + e.what());
  }
  return json_answer;
}

Response Dispatcher::shielded(const Request& req, const std::function<Response()>& f, const Route* route) const {
  try {
    return f();
  } catch (const HttpError& e) {
    return rendered(req, route, error_response(e), e.detail());
  } catch (const std::exception& e) {
    log("[ERROR] " + req.method + " " + (req.route_pattern.empty() ? req.raw_path : req.route_pattern) + ": " +
        e.what());
  } catch (...) {
    log("[ERROR] " + req.method + " " + req.route_pattern + ": unknown exception");
  }
  static const Json kInternal = status_text(500);
  return rendered(req, route, status_response(500), kInternal);
}

std::optional<Response> Dispatcher::admit(Request& req, Match& m) const {
  bool admitted = false;
  Response refusal = shielded(req, [&] {
    if (!m.route) throw HttpError(m.path_matched_other_method ? 405 : 404,
                                  m.path_matched_other_method ? "Method Not Allowed" : "Not Found");
    req.path_params = std::move(m.params);
    req.route_pattern = m.route->pattern;
    if (m.route->guard) m.route->guard(req);
    admitted = true;
    return Response();
  }, m.route);
  if (admitted) return std::nullopt;
  return refusal;
}

Response Dispatcher::handle(Request& req, const Route& route) const {
  return shielded(req, [&] {
    Router::convert_inputs(route, req);
    return route.handler(req);
  }, &route);
}

void Dispatcher::finish(const Request& req, Response& res) const {
  try {
    store_session(req, res);
  } catch (const std::exception& e) {
    log(std::string("[ERROR] session cookie: ") + e.what());
  }
  add_default_headers(res.headers);
  try {
    compress_answer(req, res);
  } catch (const std::exception& e) {
    log(std::string("[ERROR] compression: ") + e.what());  // the answer goes uncompressed
  }
}

void Dispatcher::add_default_headers(HeaderList& headers) const {
  auto own = static_cast<std::ptrdiff_t>(headers.size());
  for (const auto& [name, value] : opt_.default_headers) {
    bool set = std::any_of(headers.begin(), headers.begin() + own,
                           [&](const auto& h) { return platform::util::iequals(h.first, name); });
    if (!set) headers.emplace_back(name, value);
  }
}

void Dispatcher::issue_cookie(const Request& req, Response& res, std::time_t now) const {
  CookieOptions co;
  co.max_age = static_cast<long>(opt_.session_max_age.count());
  res.set_cookie(opt_.session_cookie, signer_->encode(req.session.data(), now), co);
}

void Dispatcher::store_session(const Request& req, Response& res) const {
  if (!signer_) return;
  auto cookie = req.cookie(opt_.session_cookie);
  std::time_t now = std::time(nullptr);
  if (req.session.modified()) {
    if (!req.session.empty()) issue_cookie(req, res, now);
    else if (cookie) res.delete_cookie(opt_.session_cookie);
    return;
  }
  if (!req.session.empty() && cookie) {
    // Sliding lifetime: a session in use is re-issued once a day.
    auto issued = signer_->issued_at(*cookie);
    if (issued && now - *issued > 24 * 3600) issue_cookie(req, res, now);
  } else if (req.session.empty() && cookie && !cookie->empty()) {
    // A cookie that did not verify or expired: drop it.
    if (!signer_->decode(*cookie, now)) res.delete_cookie(opt_.session_cookie);
  }
}

void Dispatcher::log_access(const Request& req, int status, std::chrono::steady_clock::time_point t0) const {
  if (!opt_.access_log) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, " %d %.1fms", status, ms);
  // The path only: query strings may carry tokens.
  std::string line;
  line.reserve(req.method.size() + req.raw_path.size() + 24);
  line.append(req.method).append(" ").append(req.raw_path).append(buf);
  log(line);
}

}  // namespace platform::web::internal
