// The only translation unit that includes Boost.Beast: HTTP/1.1 with
// keep-alive, streamed request bodies, and WebSocket upgrades.
#include "platform/web/server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/form.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/util/text.h"
#include "platform/web/admission_gate.h"
#include "platform/web/session_cookie.h"
#include "platform/web/websocket.h"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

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

std::string status_detail(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a request's framing can be trusted: 0, or the status that
// refuses it. Beast reads a body only for a final "chunked" coding, so any
// other coding would leave the body to be parsed as the next request.
int framing_status(const bhttp::request_header<>& hdr) {
  std::size_t hosts = 0, codings = 0;
  bool chunked = false, malformed = false;
  for (const auto& f : hdr) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = f.value();
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t comma = std::min(list.find(',', from), list.size());
      std::string_view element = platform::util::trim(list.substr(from, comma - from));
      from = comma + 1;
      ++codings;
      malformed |= element.empty() || !std::all_of(element.begin(), element.end(), [](char c) {
        return is_token_char(c) || c == ';' || c == '=' || c == ' ' || c == '\t' || c == '"';
      });
      chunked |= beast::iequals(element, "chunked");
    }
  }
  if (hosts > 1 || (hdr.version() >= 11 && hosts == 0)) return 400;
  if (codings == 0) return 0;
  if (malformed || hdr.version() < 11) return 400;
  return codings == 1 && chunked ? 0 : 501;
}

// A body that breaks the HTTP syntax (a bad chunk size) gets an answer;
// a peer that went away does not.
bool is_syntax_error(const beast::error_code& ec) {
  static const auto& http_errors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  return ec.category() == http_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// One WebSocket connection. The read loop and every write run on the
// connection's strand; send_text may be called from any thread.
class WsConnection : public WebSocket, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(websocket::stream<beast::tcp_stream> ws, std::size_t max_queued)
      : ws_(std::move(ws)), max_queued_(max_queued) {}

  bool send_text(std::string text) override {
    if (!open_.load()) return false;
    bool overflow = false;
    {
      std::lock_guard lock(mutex_);
      if (queued_bytes_ + text.size() > max_queued_) {
        // The peer is not reading: drop it rather than grow without bound.
        overflow = true;
      } else {
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
      }
    }
    if (overflow) {
      abort();
      return false;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->pump(); });
    return true;
  }

  void close(std::uint16_t code, std::string reason) override {
    if (!open_.exchange(false)) return;
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->close_code_ = code;
      self->close_reason_ = std::move(reason);
      self->closing_ = true;
      self->pump();
    });
  }

  bool is_open() const override { return open_.load(); }

  void mark_closed() { open_.store(false); }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  void abort() {
    open_.store(false);
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  // Runs on the strand: starts the next write, or the close once the queue is empty.
  void pump() {
    if (writing_) return;
    std::string next;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
      }
    }
    if (writing_) {
      ws_.text(true);
      ws_.async_write(asio::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        {
          std::lock_guard lock(self->mutex_);
          self->queued_bytes_ -= std::min(self->queued_bytes_, self->current_.size());
        }
        self->writing_ = false;
        self->current_.clear();
        if (ec) {
          self->open_.store(false);
          return;
        }
        self->pump();
      });
      return;
    }
    if (closing_ && !close_sent_) {
      close_sent_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_code_), close_reason_),
                      [self = shared_from_this()](beast::error_code) {});
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::size_t max_queued_;
  std::atomic<bool> open_{true};
  std::mutex mutex_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  // Strand-only state.
  std::string current_;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  std::uint16_t close_code_ = 1000;
  std::string close_reason_;
};

// What handlers hold: it never keeps the connection (and its executor)
// alive, so a handle that outlives the server only reports failure.
class WsHandle : public WebSocket {
 public:
  explicit WsHandle(std::weak_ptr<WsConnection> c) : conn_(std::move(c)) {}
  bool send_text(std::string text) override {
    auto c = conn_.lock();
    return c && c->send_text(std::move(text));
  }
  void close(std::uint16_t code, std::string reason) override {
    if (auto c = conn_.lock()) c->close(code, std::move(reason));
  }
  bool is_open() const override {
    auto c = conn_.lock();
    return c && c->is_open();
  }

 private:
  std::weak_ptr<WsConnection> conn_;
};

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions opt;
  // One event loop per worker thread, each connection pinned to one of them
  // for its whole life. A single loop shared by all threads made every read,
  // write and timer go through one mutex and condition variable, and past a
  // handful of concurrent requests the threads spent their time waking each
  // other instead of serving.
  struct Worker {
    std::atomic<int> connections{0};  // outlives io: dropped connections still count down
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_worker = 0;  // accept loop only: where ties start
  asio::io_context accept_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_guard;
  tcp::acceptor acceptor{accept_io};
  std::vector<std::thread> threads;
  std::optional<asio::thread_pool> long_pool;  // handlers marked runs_long
  std::optional<SessionSigner> signer;
  AdmissionGate large_bodies;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned short> bound_port{0};

  // Live connections, so that stop() can close the idle ones.
  struct Conn {
    asio::any_io_executor executor;
    std::function<void()> cancel;  // runs on executor
    std::atomic<bool> busy{false};
  };
  std::mutex conns_mutex;
  std::condition_variable conns_cv;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::uint64_t, std::weak_ptr<WsConnection>> sockets;
  std::uint64_t next_id = 0;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopped = false;

  Impl(const Router& r, ServerOptions o) : router(r), opt(std::move(o)), large_bodies(opt.max_large_bodies) {
    if (!opt.log) opt.log = [](std::string_view line) {
        // One write per line: lines from different threads never interleave
        // and no lock is held across the system call.
        std::string out;
        out.reserve(line.size() + 1);
        out.append(line).push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stderr);
      };
    if (opt.temp_dir.empty()) opt.temp_dir = std::filesystem::temp_directory_path();
    if (!opt.session_key.empty()) signer.emplace(opt.session_key, opt.session_max_age);
  }

  std::uint64_t add_conn(std::shared_ptr<Conn> c) {
    std::lock_guard lock(conns_mutex);
    std::uint64_t id = ++next_id;
    conns[id] = std::move(c);
    return id;
  }
  void remove_conn(std::uint64_t id) {
    std::lock_guard lock(conns_mutex);
    conns.erase(id);
    sockets.erase(id);
    conns_cv.notify_all();
  }

  // The worker with the fewest open connections; ties go round the workers.
  Worker& pick_worker() {
    std::size_t n = workers.size(), best = next_worker % n;
    for (std::size_t k = 1; k < n; ++k) {
      std::size_t i = (next_worker + k) % n;
      if (workers[i]->connections.load() < workers[best]->connections.load()) best = i;
    }
    next_worker = best + 1;
    return *workers[best];
  }

  awaitable<void> accept_loop() {
    for (;;) {
      // A connection lives on one worker's loop: its reads, writes and
      // handler calls never run concurrently.
      Worker& w = pick_worker();
      auto [ec, sock] = co_await acceptor.async_accept(w.io, tuple_awaitable);
      if (ec) {
        if (stopping.load() || ec == asio::error::operation_aborted) co_return;
        continue;  // e.g. too many open files: keep serving the others
      }
      beast::error_code nd;
      sock.set_option(tcp::no_delay(true), nd);  // small replies and frames go out at once
      ++w.connections;  // counted now, so that a burst of connects spreads out
      asio::co_spawn(w.io, connection(std::move(sock), w), asio::detached);
    }
  }

  void log_access(const Request& req, int status, std::chrono::steady_clock::time_point t0) {
    if (!opt.access_log) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %.1fms", status, ms);
    // The path only: query strings may carry tokens.
    opt.log(req.method + " " + req.raw_path + " " + buf);
  }

  void load_session(Request& req) {
    if (!signer) return;
    auto cookie = req.cookie(opt.session_cookie);
    if (!cookie) return;
    if (auto data = signer->decode(*cookie, std::time(nullptr))) req.session.load(std::move(*data));
  }

  void store_session(const Request& req, Response& res) {
    if (!signer) return;
    bool had_cookie = req.cookie(opt.session_cookie).has_value();
    if (req.session.modified()) {
      if (req.session.empty()) {
        if (had_cookie) res.delete_cookie(opt.session_cookie);
      } else {
        CookieOptions co;
        co.max_age = static_cast<long>(opt.session_max_age.count());
        res.set_cookie(opt.session_cookie, signer->encode(req.session.data(), std::time(nullptr)), co);
      }
      return;
    }
    // Sliding lifetime: a session in use is re-issued once a day.
    if (!req.session.empty() && had_cookie) {
      auto issued = signer->issued_at(*req.cookie(opt.session_cookie));
      if (issued && std::time(nullptr) - *issued > 24 * 3600) {
        CookieOptions co;
        co.max_age = static_cast<long>(opt.session_max_age.count());
        res.set_cookie(opt.session_cookie, signer->encode(req.session.data(), std::time(nullptr)), co);
      }
    } else if (req.session.empty() && had_cookie && !req.cookie(opt.session_cookie)->empty()) {
      // A cookie that did not verify or expired: drop it.
      bool valid = signer->decode(*req.cookie(opt.session_cookie), std::time(nullptr)).has_value();
      if (!valid) res.delete_cookie(opt.session_cookie);
    }
  }

  // Runs f, turning whatever it throws into the answer the client gets.
  template <class F>
  Response shielded(const Request& req, F&& f) {
    try {
      return f();
    } catch (const HttpError& e) {
      return error_response(e);
    } catch (const std::exception& e) {
      opt.log("[ERROR] " + req.method + " " + (req.route_pattern.empty() ? req.raw_path : req.route_pattern) +
              ": " + e.what());
    } catch (...) {
      opt.log("[ERROR] " + req.method + " " + req.route_pattern + ": unknown exception");
    }
    return Response::json(detail("Internal Server Error"), 500);
  }

  // Routing and the route's guard. A request refused here never has its
  // body read: an anonymous client gets the guard's answer whatever else is
  // wrong with what it sent.
  std::optional<Response> admit(Request& req, Match& m) {
    bool admitted = false;
    Response refusal = shielded(req, [&] {
      if (!m.route) throw HttpError(m.path_matched_other_method ? 405 : 404,
                                    m.path_matched_other_method ? "Method Not Allowed" : "Not Found");
      req.path_params = std::move(m.params);
      req.route_pattern = m.route->pattern;
      if (m.route->guard) m.route->guard(req);
      admitted = true;
      return Response();
    });
    if (admitted) return std::nullopt;
    return refusal;
  }

  // The declared inputs and the handler, once the body is in.
  Response handle(Request& req, const Route& route) {
    return shielded(req, [&] {
      Router::convert_inputs(route, req);
      return route.handler(req);
    });
  }

  // Runs the handler on the pool for long requests; this connection's loop
  // goes on serving the others meanwhile. The timer is only a wake-up: the
  // pool cancels it once the answer is ready.
  awaitable<Response> handle_long(Request& req, const Route& route) {
    asio::steady_timer done(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    Response res;
    asio::post(*long_pool, [this, &req, &res, &done, &route] {
      res = handle(req, route);
      asio::post(done.get_executor(), [&done] { done.cancel(); });
    });
    co_await done.async_wait(tuple_awaitable);
    co_return res;
  }

  // What every answer gets on its way out.
  void finish(const Request& req, Response& res) {
    try {
      store_session(req, res);
    } catch (const std::exception& e) {
      opt.log(std::string("[ERROR] session cookie: ") + e.what());
    }
    add_default_headers(res.headers);
  }

  void add_default_headers(HeaderList& headers) const {
    std::size_t own = headers.size();
    for (const auto& [name, value] : opt.default_headers) {
      bool set = std::any_of(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(own),
                             [&](const auto& h) { return beast::iequals(h.first, name); });
      if (!set) headers.emplace_back(name, value);
    }
  }

  awaitable<void> respond(beast::tcp_stream& stream, const Request& req, Response& res, bool keep_alive,
                          std::chrono::steady_clock::time_point t0) {
    finish(req, res);
    stream.expires_after(opt.body_timeout);
    co_await write_response(stream, req, res, keep_alive);
    log_access(req, res.status, t0);
  }

  template <class Stream>
  awaitable<void> write_response(Stream& stream, const Request& req, Response& res, bool keep_alive) {
    bool head = req.method == "HEAD";
    auto fill = [&](auto& msg) {
      msg.version(11);
      msg.result(static_cast<unsigned>(res.status));
      for (const auto& [k, v] : res.headers) msg.insert(k, v);
      msg.keep_alive(keep_alive);
    };
    if (res.file && res.status != 304) {
      bhttp::file_body::value_type body;
      beast::error_code ec;
      body.open(res.file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        res = Response::json(detail("Not Found"), 404);
      } else {
        auto size = body.size();
        if (head) {
          bhttp::response<bhttp::empty_body> msg;
          fill(msg);
          msg.content_length(size);
          co_await bhttp::async_write(stream, msg, tuple_awaitable);
        } else {
          bhttp::response<bhttp::file_body> msg;
          fill(msg);
          msg.body() = std::move(body);
          msg.prepare_payload();
          co_await bhttp::async_write(stream, msg, tuple_awaitable);
        }
        co_return;
      }
    }
    bhttp::response<bhttp::string_body> msg;
    fill(msg);
    bool bodyless = res.status == 304 || res.status == 204 || (res.status >= 100 && res.status < 200);
    if (head) {
      msg.content_length(res.body.size());
      bhttp::response_serializer<bhttp::string_body> sr(msg);
      sr.split(true);
      co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
    } else {
      if (!bodyless) msg.body() = std::move(res.body);
      msg.prepare_payload();
      co_await bhttp::async_write(stream, msg, tuple_awaitable);
    }
  }

  awaitable<void> connection(tcp::socket socket, Worker& worker) {
    auto ctl = std::make_shared<Conn>();
    ctl->executor = socket.get_executor();
    beast::tcp_stream stream(std::move(socket));
    beast::error_code ec;
    std::string remote;
    {
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string();
    }
    ctl->cancel = [&stream] {
      beast::error_code e;
      stream.socket().shutdown(tcp::socket::shutdown_both, e);
      stream.socket().close(e);
    };
    std::uint64_t id = add_conn(ctl);
    struct Cleanup {
      Impl* self;
      std::uint64_t id;
      std::shared_ptr<Conn> ctl;
      Worker& worker;
      ~Cleanup() {
        --worker.connections;
        // Out of the table first: stop() reads `cancel` under the same lock.
        self->remove_conn(id);
        ctl->cancel = nullptr;
      }
    } cleanup{this, id, ctl, worker};

    beast::flat_buffer buffer;
    for (;;) {
      if (stopping.load()) break;
      stream.expires_after(opt.idle_timeout);
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(boost::none);
      auto [rec, nread] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
      if (rec) {
        bool garbage = rec != bhttp::error::end_of_stream && rec != beast::error::timeout &&
                       rec != asio::error::operation_aborted && rec != asio::error::connection_reset &&
                       rec != asio::error::eof && buffer.size() > 0;
        if (rec == bhttp::error::header_limit) co_await simple_error(stream, 431);
        else if (garbage) co_await simple_error(stream, 400);
        break;
      }
      ctl->busy = true;
      Next next = Next::close;
      try {
        next = co_await exchange(stream, buffer, parser, remote, id);
      } catch (const beast::system_error&) {
        break;  // the peer went away mid-request
      }
      if (next == Next::upgraded) co_return;
      ctl->busy = false;
      if (next == Next::close) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  Request request_from(const bhttp::request_parser<bhttp::buffer_body>::value_type& hdr, const std::string& remote) {
    Request req;
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    req.remote_address = remote;
    for (const auto& f : hdr) {
      req.headers.emplace_back(platform::util::ascii_lower(f.name_string()), std::string(f.value()));
    }
    std::size_t q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.path = platform::http::percent_decode(req.raw_path, false);
    req.query = platform::http::parse_urlencoded(req.raw_query);
    if (auto c = req.header("cookie")) req.cookies = platform::http::parse_cookie_header(*c);
    load_session(req);
    return req;
  }

  enum class Next { keep_alive, close, upgraded };

  // One request, its header already read: the route and its guard first,
  // then the body, the declared inputs and the handler.
  awaitable<Next> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           bhttp::request_parser<bhttp::buffer_body>& parser, const std::string& remote,
                           std::uint64_t id) {
    auto t0 = std::chrono::steady_clock::now();
    auto& hdr = parser.get();
    Request req = request_from(hdr, remote);
    if (int status = framing_status(hdr)) {
      Response res = Response::json(detail(status_detail(status)), status);
      co_await respond(stream, req, res, false, t0);
      co_await linger(stream);
      co_return Next::close;
    }
    if (websocket::is_upgrade(hdr)) {
      co_await upgrade(std::move(stream), buffer, parser.release(), req, id);
      co_return Next::upgraded;
    }
    bool keep_alive = hdr.keep_alive() && !stopping.load();
    Match m = router.match(req.method, req.path);
    const Route* route = m.route;
    // (Named locals, no co_await inside conditions: GCC 12 mishandles
    // temporaries that live across a suspension there.)
    std::optional<Response> refusal = admit(req, m);
    if (refusal) {
      Next next = co_await answer_unread(stream, buffer, parser, req, *refusal, keep_alive, t0);
      co_return next;
    }
    refusal = co_await take_body(stream, buffer, parser, req, *route);
    if (refusal) {
      // The rest of the body stays unread: answer and close.
      co_await respond(stream, req, *refusal, false, t0);
      co_await linger(stream);
      co_return Next::close;
    }
    Response res;
    if (route->long_running) res = co_await handle_long(req, *route);
    else res = handle(req, *route);
    co_await respond(stream, req, res, keep_alive, t0);
    co_return keep_alive ? Next::keep_alive : Next::close;
  }

  // An answer given before the body was read. A small body still on its
  // way is read and dropped, to keep the connection; a larger one (or one
  // the client waits to be invited to send) is left unread and the
  // connection closed after the answer.
  awaitable<Next> answer_unread(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::buffer_body>& parser, const Request& req,
                                Response& res, bool keep_alive, std::chrono::steady_clock::time_point t0) {
    constexpr std::uint64_t kDrainBytes = 64 * 1024;
    bool waits_to_send = beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
    bool small = parser.is_done() ||
                 (parser.content_length() && *parser.content_length() <= kDrainBytes && !waits_to_send);
    if (!small) keep_alive = false;
    co_await respond(stream, req, res, keep_alive, t0);
    if (parser.is_done()) co_return keep_alive ? Next::keep_alive : Next::close;
    bool drained = keep_alive && co_await drain(stream, buffer, parser);
    if (drained) co_return Next::keep_alive;
    co_await linger(stream);
    co_return Next::close;
  }

  // Reads and drops the rest of a body known to be small.
  awaitable<bool> drain(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                        bhttp::request_parser<bhttp::buffer_body>& parser) {
    stream.expires_after(opt.idle_timeout);
    std::vector<char> sink(16 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = sink.data();
      parser.get().body().size = sink.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    co_return true;
  }

  // Closing with unread bytes would reset the connection, and a reset can
  // wipe the answer before the peer read it: stop sending, read and drop
  // what is still coming for a moment, then close.
  awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (rec) break;
    }
  }

  awaitable<void> simple_error(beast::tcp_stream& stream, int status) {
    Request req;
    Response res = Response::json(detail(status_detail(status)), status);
    co_await respond(stream, req, res, false, std::chrono::steady_clock::now());
    co_await linger(stream);
  }

  // The body, read in chunks within its limits; an answer when it is refused.
  awaitable<std::optional<Response>> take_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               bhttp::request_parser<bhttp::buffer_body>& parser, Request& req,
                                               const Route& route) {
    int status = 0;
    std::string text;
    try {
      co_await read_body(stream, buffer, parser, req, route);
      co_return std::nullopt;
    } catch (const platform::http::BodyError& e) {
      status = e.status;
      text = e.detail;
    }
    co_return Response::json(detail(text.empty() ? status_detail(status) : text), status);
  }

  // Reads the body within the route's limit: multipart goes to the
  // streaming parser (files to disk), anything else is held in memory.
  awaitable<void> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                            bhttp::request_parser<bhttp::buffer_body>& parser, Request& req, const Route& route) {
    auto ctype = platform::http::parse_content_type(std::string(parser.get()[bhttp::field::content_type]));
    bool multipart = ctype.mime == "multipart/form-data";
    std::size_t limit = route.body_limit.value_or(opt.max_body_bytes);
    if (!multipart) limit = std::min(limit, opt.max_body_bytes);
    if (parser.content_length() && *parser.content_length() > limit)
      throw platform::http::BodyError{413, status_detail(413)};
    if (parser.is_done()) {
      if (multipart) throw platform::http::BodyError{400, "Corpo multipart vuoto"};
      co_return;
    }
    std::optional<platform::http::MultipartParser> mp;
    if (multipart) mp.emplace(multipart_parser(ctype, limit));
    co_await pump_body(stream, buffer, parser, limit, [&](std::string_view piece) {
      if (mp) mp->feed(piece);
      else req.body.append(piece);
    });
    if (mp) {
      auto result = mp->finish();
      req.form = std::move(result.fields);
      for (auto& f : result.files) {
        std::string name = f.field_name;
        req.files.emplace_back(std::move(name), std::make_shared<const platform::http::UploadedFile>(std::move(f)));
      }
    } else if (ctype.mime == "application/x-www-form-urlencoded") {
      req.form = platform::http::parse_urlencoded(req.body);
    }
  }

  platform::http::MultipartParser multipart_parser(const platform::http::ContentType& ctype, std::size_t limit) {
    auto b = ctype.param("boundary");
    if (!b || b->empty()) throw platform::http::BodyError{400, "Confine multipart mancante"};
    platform::http::MultipartLimits lim;
    lim.max_total_bytes = limit;
    lim.max_text_bytes = opt.max_form_text_bytes;
    lim.memory_threshold = opt.file_memory_threshold;
    lim.temp_dir = opt.temp_dir;
    return platform::http::MultipartParser(*b, lim);
  }

  // Passes the body on in chunks. A large body first waits for a slot
  // (an asynchronous wait: the loop serves the others meanwhile), so
  // only a few are being read at any time.
  awaitable<void> pump_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                            bhttp::request_parser<bhttp::buffer_body>& parser, std::size_t limit,
                            const std::function<void(std::string_view)>& sink) {
    GatePass pass;
    if (parser.content_length() && *parser.content_length() > opt.large_body_bytes)
      co_await enter_large_body_gate(pass);
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      co_await bhttp::async_write(stream, cont, use_awaitable);
    }
    stream.expires_after(opt.body_timeout);
    std::vector<char> chunk(64 * 1024);
    std::size_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (is_syntax_error(ec)) throw platform::http::BodyError{400, status_detail(400)};
      if (ec) throw beast::system_error(ec);
      std::size_t got = chunk.size() - parser.get().body().size;
      total += got;
      if (total > limit) throw platform::http::BodyError{413, status_detail(413)};
      if (!pass && total > opt.large_body_bytes) {
        co_await enter_large_body_gate(pass);  // a body of no declared length grew large
        stream.expires_after(opt.body_timeout);
      }
      sink(std::string_view(chunk.data(), got));
    }
  }

  awaitable<void> enter_large_body_gate(GatePass& pass) {
    bool admitted = co_await large_bodies.async_enter(use_awaitable);
    if (!admitted) throw platform::http::BodyError{503, "Server in arresto"};
    pass.hold(large_bodies);
  }

  awaitable<void> upgrade(beast::tcp_stream stream, beast::flat_buffer& buffer,
                          bhttp::request<bhttp::buffer_body> upgrade_req, Request& req, std::uint64_t id) {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<WsSession> session;
    std::optional<WsRefusal> refusal;
    bool accepted = false;
    // No WebSocket here: an ordinary HTTP refusal of the handshake.
    Response res = shielded(req, [&] {
      try {
        Match m = router.match("WS", req.path);
        if (!m.route) throw HttpError(404, "Not Found");
        req.path_params = std::move(m.params);
        req.route_pattern = m.route->pattern;
        if (m.route->guard) m.route->guard(req);
        Router::convert_inputs(*m.route, req);
        session = m.route->ws_factory(req);
        if (!session) refusal = WsRefusal{1008, ""};
      } catch (const WsRefusal& r) {
        refusal = r;
      }
      accepted = true;
      return Response();
    });
    if (!accepted) {
      co_await respond(stream, req, res, false, t0);
      co_return;
    }

    beast::get_lowest_layer(stream).expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& r) {
      HeaderList extra;
      add_default_headers(extra);
      for (const auto& [k, v] : extra) r.set(k, v);
    }));
    ws.read_message_max(0);  // read_message() keeps its own limit, closing cleanly
    bhttp::request<bhttp::string_body> accept_req;
    accept_req.base() = upgrade_req.base();
    auto [aec] = co_await ws.async_accept(accept_req, tuple_awaitable);
    log_access(req, aec ? 400 : 101, t0);
    if (aec) co_return;

    auto conn = std::make_shared<WsConnection>(std::move(ws), opt.ws_max_queued_bytes);
    {
      std::lock_guard lock(conns_mutex);
      sockets[id] = conn;
      if (auto it = conns.find(id); it != conns.end()) {
        it->second->cancel = [conn] { conn->close(1001, "Server in arresto"); };
        it->second->busy = false;
      }
    }
    if (refusal) {
      co_await close_and_drain(*conn, refusal->code, refusal->reason);
      co_return;
    }

    // The session's calls run in order on a strand over the long-work
    // pool: a slow database write in one of them holds up neither the
    // other connections of this loop nor, being awaited, this one's order.
    auto strand = asio::make_strand(long_pool->get_executor());
    WsSession& s = *session;
    auto handle = std::make_shared<WsHandle>(conn);
    bool opened = co_await ws_call(strand, "open", req.route_pattern, [&] { s.on_open(handle); });
    if (!opened) conn->close(1011, "");
    beast::flat_buffer frame;
    for (;;) {
      bool got = co_await read_message(*conn, frame);
      if (!got) break;
      if (!conn->stream().got_text()) {
        frame.consume(frame.size());
        continue;
      }
      std::string text = beast::buffers_to_string(frame.data());
      frame.consume(frame.size());
      co_await ws_call(strand, "frame", req.route_pattern, [&] { s.on_text(text); });
    }
    conn->mark_closed();
    co_await ws_call(strand, "close", req.route_pattern, [&] { s.on_close(); });
    session.reset();
  }

  // One whole message into `frame`; false once the connection ended. A
  // message past the size limit closes the connection with 1009 by a
  // closing handshake, which reads and drops what is still on its way: a
  // plain close would reset a peer still sending.
  awaitable<bool> read_message(WsConnection& conn, beast::flat_buffer& frame) {
    auto& ws = conn.stream();
    do {
      auto [ec, n] = co_await ws.async_read_some(frame, 64 * 1024, tuple_awaitable);
      if (ec) co_return false;
      if (frame.size() > opt.ws_max_message_bytes) {
        frame.consume(frame.size());
        co_await close_and_drain(conn, 1009, "Messaggio troppo grande");
        co_return false;
      }
    } while (!ws.is_message_done());
    co_return true;
  }

  // Closes and reads until the peer has answered the close.
  awaitable<void> close_and_drain(WsConnection& conn, std::uint16_t code, const std::string& reason) {
    conn.close(code, reason);
    beast::flat_buffer sink;
    for (;;) {
      auto [rec, n] = co_await conn.stream().async_read_some(sink, 64 * 1024, tuple_awaitable);
      if (rec) break;
      sink.consume(sink.size());
    }
  }

  // One call of a WebSocket session on its strand; false when it threw.
  awaitable<bool> ws_call(asio::strand<asio::thread_pool::executor_type>& strand, const char* what,
                          const std::string& route, const std::function<void()>& call) {
    bool ok = true;
    co_await asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
          try {
            call();
          } catch (const std::exception& e) {
            opt.log(std::string("[ERROR] WS ") + what + " " + route + ": " + e.what());
            ok = false;
          } catch (...) {
            opt.log(std::string("[ERROR] WS ") + what + " " + route + ": unknown exception");
            ok = false;
          }
          co_return;
        },
        use_awaitable);
    co_return ok;
  }
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(std::chrono::milliseconds(1000)); }

void Server::start() {
  auto& d = *impl_;
  auto address = asio::ip::make_address(d.opt.host);
  tcp::endpoint ep(address, d.opt.port);
  d.acceptor.open(ep.protocol());
  d.acceptor.set_option(asio::socket_base::reuse_address(true));
  d.acceptor.bind(ep);
  d.acceptor.listen(asio::socket_base::max_listen_connections);
  d.bound_port = d.acceptor.local_endpoint().port();
  int n = d.opt.threads;
  if (n <= 0) n = std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Impl::Worker>();
    w->guard.emplace(w->io.get_executor());
    d.workers.push_back(std::move(w));
  }
  d.long_pool.emplace(std::max(4u, std::thread::hardware_concurrency()));
  d.accept_guard.emplace(d.accept_io.get_executor());
  asio::co_spawn(d.accept_io, d.accept_loop(), asio::detached);
  d.threads.emplace_back([&d] { d.accept_io.run(); });
  for (auto& w : d.workers) d.threads.emplace_back([w = w.get()] { w->io.run(); });
}

unsigned short Server::port() const { return impl_->bound_port.load(); }

void Server::wait() {
  std::unique_lock lock(impl_->stop_mutex);
  impl_->stop_cv.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop(std::chrono::milliseconds grace) {
  auto& d = *impl_;
  if (d.stopping.exchange(true)) {
    wait();
    return;
  }
  if (!d.threads.empty()) {
    d.large_bodies.close();  // bodies waiting for a slot are answered now
    asio::post(d.acceptor.get_executor(), [&d] {
      beast::error_code ec;
      d.acceptor.close(ec);
    });
    // Idle keep-alive connections and WebSockets are closed now; busy ones
    // finish their response first.
    auto close_idle = [&d] {
      std::lock_guard lock(d.conns_mutex);
      for (auto& [id, c] : d.conns) {
        if (c->busy.load() || !c->cancel) continue;
        asio::post(c->executor, [c] {
          if (c->cancel) c->cancel();
        });
      }
    };
    close_idle();
    std::unique_lock lock(d.conns_mutex);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!d.conns.empty() && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      close_idle();
      lock.lock();
      d.conns_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Past the grace period: whatever is left is cut off.
    for (auto& [id, w] : d.sockets)
      if (auto ws = w.lock()) ws->abort();
    for (auto& [id, c] : d.conns)
      asio::post(c->executor, [c] {
        if (c->cancel) c->cancel();
      });
    d.conns_cv.wait_for(lock, std::chrono::milliseconds(200), [&d] { return d.conns.empty(); });
    lock.unlock();
    d.accept_guard.reset();
    d.accept_io.stop();
    for (auto& w : d.workers) {
      w->guard.reset();
      w->io.stop();
    }
    for (auto& t : d.threads)
      if (t.joinable()) t.join();
    d.threads.clear();
    // The pending accept holds a socket of a worker's loop: let it finish
    // (aborted, the acceptor being closed) before the workers go.
    {
      beast::error_code ec;
      d.acceptor.close(ec);
    }
    d.accept_io.restart();
    d.accept_io.run();
    // Long handlers still running refer to their connection's frame: let
    // them finish before the frames go.
    if (d.long_pool) {
      d.long_pool->join();
      d.long_pool.reset();
    }
    // Connections still left are dropped here, while the state they
    // report back to is intact.
    d.workers.clear();
  }
  {
    std::lock_guard lock(d.stop_mutex);
    d.stopped = true;
  }
  d.stop_cv.notify_all();
}

}  // namespace platform::web
