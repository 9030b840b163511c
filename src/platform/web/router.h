#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace platform::web {

class WebSocket;

enum class Source { Query, Form, Path };
enum class Kind { Text, Int, Number, Bool };

// A declared input: converted before the handler runs, 422 when missing
// (and required) or mistyped.
struct Input {
  Source source;
  std::string name;
  Kind kind = Kind::Text;
  bool required = false;
  // What a person calls the field (a form's label); refusals shown on a
  // page name it, the JSON detail keeps `name`.
  std::string label = {};

  Input labelled(std::string text) && {
    label = std::move(text);
    return std::move(*this);
  }
};
inline Input query(std::string name, Kind kind = Kind::Text, bool required = false) {
  return {Source::Query, std::move(name), kind, required};
}
inline Input form(std::string name, Kind kind = Kind::Text, bool required = false) {
  return {Source::Form, std::move(name), kind, required};
}
constexpr bool required = true;

using Handler = std::function<Response(Request&)>;
// Runs before the body is read and before the declared inputs are
// converted, so that a refused request costs nothing; throws HttpError to
// refuse. What it found may be left in Request::state for the handler.
// It runs where the route's handler runs (Route::runs).
using Guard = std::function<void(Request&)>;

// One live WebSocket connection's behaviour. on_open, every on_text and
// on_close run one at a time, in order, on the long-work pool (never on an
// event loop), so a call may block on database work while it runs.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual void on_open(const std::shared_ptr<WebSocket>& socket) {}
  virtual void on_text(const std::string& text) = 0;
  // A message past the server's size limit: the server closes the
  // connection with 1009 and then calls on_close.
  virtual void on_oversized(std::size_t bytes) {}
  // The reason that close carries; the application words it for its users.
  virtual std::string oversized_reason() const { return "message too big"; }
  virtual void on_close() {}
};

// Refusal of a handshake: the socket is closed with this code and reason
// before any frame is handled.
struct WsRefusal {
  std::uint16_t code = 1008;
  std::string reason;
};

// Called at the handshake with the upgrade request (cookies, session, path
// parameters); returns the session object, or throws WsRefusal.
using WsFactory = std::function<std::unique_ptr<WsSession>(Request&)>;

struct Segment {
  enum Type { Literal, Str, Int, Path } type = Literal;
  std::string text;  // literal text or parameter name
};

struct Route {
  std::string method;  // "GET", "POST", ... ; "WS" for WebSocket routes
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<Input> inputs;
  Handler handler;
  WsFactory ws_factory;
  // Where the guard and the handler run. An event loop serves every
  // connection it holds, so whatever may touch the database or the disk
  // runs on a pool and the loop goes on meanwhile:
  //  - handlers: the default, the server's pool for ordinary requests;
  //  - long: work that may wait a long time (a child process, a mail
  //    server, a password hash), on a pool of its own so that it never
  //    takes the threads of ordinary requests;
  //  - loop: on the connection's event loop, only for what is known to be
  //    cheap and to touch neither database nor disk.
  enum class Runs { handlers, long_work, loop };
  Runs runs = Runs::handlers;
  // A pool of its own for long work, shared by the routes that name it,
  // with the most threads any of them asks for. Heavy work anyone can
  // start (documents filled from uploaded files) then queues there,
  // however much of it comes, and the shared pools stay free for the rest.
  std::string pool;
  unsigned pool_threads = 0;
  Guard guard;
  // The largest body the route takes; unset: the server's max_body_bytes.
  // Only multipart bodies (whose files go to disk) may pass the server's
  // own limit: anything else is held in memory.
  std::optional<std::size_t> body_limit;
  Route& max_body(std::size_t bytes) {
    body_limit = bytes;
    return *this;
  }
  Route& runs_long() {
    runs = Runs::long_work;
    return *this;
  }
  Route& runs_long_in(std::string pool_name, unsigned threads) {
    runs = Runs::long_work;
    pool = std::move(pool_name);
    pool_threads = threads;
    return *this;
  }
  Route& on_loop() {
    runs = Runs::loop;
    return *this;
  }
  Route& guarded(Guard g) {
    guard = std::move(g);
    return *this;
  }
};

// A refusal on its way out: the error renderer may answer it otherwise
// (a page for a person instead of the JSON detail).
struct ErrorContext {
  const Request& request;
  const Route* route;  // null when no route matched
  int status;
  const Json& detail;
};
// Returns the answer to give instead of {"detail": ...}, or nothing to keep it.
using ErrorRenderer = std::function<std::optional<Response>(const ErrorContext&)>;

// Refusals the server makes on its own for a cause its status does not
// tell. It reports the cause; the application words it (Router::set_wording)
// for every caller, as a refusal's detail or a WebSocket's close reason.
enum class Cause {
  empty_multipart,    // a multipart body with nothing in it
  missing_boundary,   // a multipart Content-Type that names no boundary
  stopping,           // the server is stopping: waiting bodies, open WebSockets
};
using Wording = std::function<std::string(Cause)>;
// The server's own words, for an application that gives none.
std::string default_wording(Cause cause);

struct Match {
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
  bool path_matched_other_method = false;
};

class Router {
 public:
  Route& add(std::string method, std::string pattern, std::vector<Input> inputs, Handler handler);
  Route& get(std::string pattern, Handler handler) { return add("GET", std::move(pattern), {}, std::move(handler)); }
  Route& get(std::string pattern, std::vector<Input> inputs, Handler handler) {
    return add("GET", std::move(pattern), std::move(inputs), std::move(handler));
  }
  Route& post(std::string pattern, Handler handler) { return add("POST", std::move(pattern), {}, std::move(handler)); }
  Route& post(std::string pattern, std::vector<Input> inputs, Handler handler) {
    return add("POST", std::move(pattern), std::move(inputs), std::move(handler));
  }
  Route& put(std::string pattern, std::vector<Input> inputs, Handler handler) {
    return add("PUT", std::move(pattern), std::move(inputs), std::move(handler));
  }
  Route& patch(std::string pattern, std::vector<Input> inputs, Handler handler) {
    return add("PATCH", std::move(pattern), std::move(inputs), std::move(handler));
  }
  Route& del(std::string pattern, std::vector<Input> inputs, Handler handler) {
    return add("DELETE", std::move(pattern), std::move(inputs), std::move(handler));
  }
  Route& websocket(std::string pattern, WsFactory factory);
  // Serves files of a folder under prefix + "/{relpath:path}", on the
  // event loops (the files' metadata is cached, their bytes go out as
  // the socket takes them).
  void static_files(const std::string& prefix, const std::string& folder);

  // First route in mount order whose pattern and method match; HEAD uses GET routes.
  Match match(std::string_view method, std::string_view path) const;
  // Converts the route's declared inputs and typed path parameters into
  // req.inputs; throws HttpError 422 with the list of problems.
  static void convert_inputs(const Route& route, Request& req);

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

  // Consulted for every error the server turns into an answer: unmatched
  // paths, guard refusals, 422, what handlers throw, 500. Redirects pass by.
  void set_error_renderer(ErrorRenderer r) { error_renderer_ = std::move(r); }
  const ErrorRenderer& error_renderer() const { return error_renderer_; }

  void set_wording(Wording w) { wording_ = std::move(w); }
  // The cause as the application words it.
  std::string word(Cause cause) const { return wording_ ? wording_(cause) : default_wording(cause); }

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  ErrorRenderer error_renderer_;
  Wording wording_;
};

// Conversions of declared inputs (surrounding blanks ignored).
std::optional<std::int64_t> parse_int(std::string_view raw);
std::optional<double> parse_number(std::string_view raw);
std::optional<bool> parse_bool(std::string_view raw);

// Splits "/a/{id:int}/{rest:path}" into segments; throws std::invalid_argument.
std::vector<Segment> parse_pattern(std::string_view pattern);

}  // namespace platform::web
