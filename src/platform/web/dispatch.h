#pragma once
// The part of serving a request that needs no socket: routing and the
// guard, the handler with whatever it throws turned into an answer, and
// what every answer gets on its way out. Internal to the server.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/router.h"
#include "platform/web/server.h"
#include "platform/web/session_cookie.h"

namespace platform::web::internal {

// The reason phrase used as detail of the server's own refusals.
std::string status_text(int status);
// {"detail": status_text(status)} with that status.
Response status_response(int status, std::string detail = {});

class Dispatcher {
 public:
  explicit Dispatcher(const Router& router, const ServerOptions& options);

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return opt_; }

  void load_session(Request& req) const;
  // Routing and the route's guard. An answer when the request is refused
  // there, before anything of its body was read.
  std::optional<Response> admit(Request& req, Match& match) const;
  // The declared inputs (422) and the handler.
  Response handle(Request& req, const Route& route) const;
  // Runs f; an HttpError becomes its answer, anything else a logged 500;
  // either goes past the router's error renderer.
  Response shielded(const Request& req, const std::function<Response()>& f, const Route* route = nullptr) const;
  // The session cookie and the default headers.
  void finish(const Request& req, Response& res) const;
  void add_default_headers(HeaderList& headers) const;

  void log(std::string_view line) const { opt_.log(line); }
  void log_access(const Request& req, int status, std::chrono::steady_clock::time_point t0) const;

 private:
  // The error renderer's answer for a refusal, when it gives one.
  Response rendered(const Request& req, const Route* route, Response json_answer, const Json& detail) const;
  void store_session(const Request& req, Response& res) const;
  void issue_cookie(const Request& req, Response& res, std::time_t now) const;

  const Router& router_;
  const ServerOptions& opt_;
  std::optional<SessionSigner> signer_;
};

}  // namespace platform::web::internal
