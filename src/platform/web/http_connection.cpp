// One HTTP/1.1 connection with keep-alive: the header, then the request's
// road (framing check, session, route and guard, body, handler) and the
// answer; an upgrade request is handed to the WebSocket side.
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <vector>

#include "platform/http/form.h"
#include "platform/http/headers.h"
#include "platform/util/text.h"
#include "platform/web/http_types.h"
#include "platform/web/run_on.h"

namespace platform::web::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_coding(std::string_view element) {
  return !element.empty() && std::all_of(element.begin(), element.end(), [](char c) {
    return is_token_char(c) || c == ';' || c == '=' || c == ' ' || c == '\t' || c == '"';
  });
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
      malformed |= !valid_coding(element);
      chunked |= beast::iequals(element, "chunked");
    }
  }
  if (hosts > 1 || (hdr.version() >= 11 && hosts == 0)) return 400;
  if (codings == 0) return 0;
  if (malformed || hdr.version() < 11) return 400;
  return codings == 1 && chunked ? 0 : 501;
}

Request request_from(const Dispatcher& dispatcher, const bhttp::request_header<>& hdr, const std::string& remote) {
  Request req;
  req.method = std::string(hdr.method_string());
  req.target = std::string(hdr.target());
  req.remote_address = remote;
  req.headers.reserve(16);
  for (const auto& f : hdr)
    req.headers.emplace_back(platform::util::ascii_lower(f.name_string()), std::string(f.value()));
  std::size_t q = req.target.find('?');
  req.raw_path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.path = platform::http::percent_decode(req.raw_path, false);
  req.query = platform::http::parse_urlencoded(req.raw_query);
  if (auto c = req.header("cookie")) req.cookies = platform::http::parse_cookie_header(*c);
  dispatcher.load_session(req);
  return req;
}

template <class Message>
void fill(Message& msg, const Response& res, bool keep_alive) {
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  msg.keep_alive(keep_alive);
}

// A file answer; false when the file cannot be opened (then nothing was written).
awaitable<bool> write_file(HttpStream& stream, const Request& req, const Response& res, bool keep_alive) {
  bhttp::file_body::value_type body;
  beast::error_code ec;
  body.open(res.file->c_str(), beast::file_mode::scan, ec);
  if (ec) co_return false;
  if (req.method == "HEAD") {
    bhttp::response<bhttp::empty_body> msg;
    fill(msg, res, keep_alive);
    msg.content_length(body.size());
    co_await bhttp::async_write(stream, msg, tuple_awaitable);
  } else {
    bhttp::response<bhttp::file_body> msg;
    fill(msg, res, keep_alive);
    msg.body() = std::move(body);
    msg.prepare_payload();
    co_await bhttp::async_write(stream, msg, tuple_awaitable);
  }
  co_return true;
}

awaitable<void> write_response(HttpStream& stream, const Request& req, Response& res, bool keep_alive) {
  if (res.file && res.status != 304) {
    bool written = co_await write_file(stream, req, res, keep_alive);
    if (written) co_return;
    res = status_response(404);
  }
  bhttp::response<bhttp::string_body> msg;
  fill(msg, res, keep_alive);
  bool bodyless = res.status == 304 || res.status == 204 || (res.status >= 100 && res.status < 200);
  if (req.method == "HEAD") {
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

enum class Next { keep_alive, close, upgraded };

class HttpConnection {
 public:
  HttpConnection(Server::Impl& server, tcp::socket socket, Server::Impl::Worker& worker, ConnectionLimits::Slot slot);
  ~HttpConnection();
  awaitable<void> run();

 private:
  awaitable<bool> await_next_request();
  awaitable<Next> exchange(RequestParser& parser);
  awaitable<Next> answer_unread(RequestParser& parser, const Request& req, Response& res, bool keep_alive,
                                Clock::time_point t0);
  awaitable<bool> drain(RequestParser& parser);
  awaitable<void> linger();
  awaitable<void> refuse(int status);
  awaitable<void> drop_uploads(Request& req);
  awaitable<Next> in_one_hop(RequestParser& parser, Request& req, Match& m, asio::any_io_executor where,
                             bool keep_alive, Clock::time_point t0);

  Server::Impl& server_;
  const ServerOptions& opt_;
  Server::Impl::Worker& worker_;
  ConnectionLimits::Slot slot_;  // counted until the connection goes, WebSocket time included
  HttpStream stream_;
  ReadBuffer buffer_;
  std::string remote_;
  std::shared_ptr<Server::Impl::Conn> ctl_;
  std::uint64_t id_ = 0;
};

HttpConnection::HttpConnection(Server::Impl& server, tcp::socket socket, Server::Impl::Worker& worker,
                               ConnectionLimits::Slot slot)
    : server_(server), opt_(server.opt), worker_(worker), slot_(std::move(slot)), stream_(std::move(socket)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string();
  ctl_ = std::make_shared<Server::Impl::Conn>();
  ctl_->executor = stream_.get_executor();
  ctl_->cancel = [this] {
    beast::error_code e;
    stream_.socket().shutdown(tcp::socket::shutdown_both, e);
    stream_.socket().close(e);
  };
  id_ = server_.add_conn(ctl_);
}

HttpConnection::~HttpConnection() {
  --worker_.connections;
  // Out of the table first: stop() reads `cancel` under the same lock.
  server_.remove_conn(id_);
  ctl_->cancel = nullptr;
}

awaitable<void> HttpConnection::run() {
  for (bool first = true;; first = false) {
    if (server_.stopping.load()) break;
    bool begun = first || buffer_.size() > 0;
    if (!begun) begun = co_await await_next_request();
    if (!begun) break;
    // However slowly it trickles in, the header is whole within the
    // deadline: a peer cannot hold the connection with a few bytes a minute.
    stream_.expires_after(opt_.header_timeout);
    RequestParser parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, tuple_awaitable);
    if (ec) {
      bool gone = ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                  ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                  ec == asio::error::eof || buffer_.size() == 0;
      if (ec == bhttp::error::header_limit) co_await refuse(431);
      else if (!gone) co_await refuse(400);
      break;
    }
    stream_.expires_after(opt_.body_timeout);  // the header's deadline is met; the body and answer have theirs
    if (server_.stopping.load()) {
      co_await refuse(503);  // new work once the server stops would not be waited for
      break;
    }
    ctl_->busy = true;
    Next next = Next::close;
    try {
      next = co_await exchange(parser);
    } catch (const boost::system::system_error&) {
      break;  // the peer went away mid-request
    }
    if (next == Next::upgraded) co_return;
    ctl_->busy = false;
    if (next == Next::close) break;
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Between requests of a kept-alive connection: waits up to the idle
// timeout for the first byte of the next one; false when none came.
awaitable<bool> HttpConnection::await_next_request() {
  stream_.expires_after(opt_.idle_timeout);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), tuple_awaitable);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

// One request, its header read: the framing, then the route and its
// guard, and only then the body, the declared inputs and the handler
// (a body that came whole with the header is read at once, in_one_hop).
// (Named locals and no co_await inside conditions: GCC 12 mishandles
// temporaries that live across a suspension there.)
awaitable<Next> HttpConnection::exchange(RequestParser& parser) {
  auto t0 = Clock::now();
  auto& hdr = parser.get();
  Request req = request_from(server_.dispatcher, hdr, remote_);
  int framing = framing_status(hdr);
  if (framing) {
    Response res = status_response(framing);
    co_await respond(server_, stream_, req, res, false, t0);
    co_await linger();
    co_return Next::close;
  }
  if (beast::websocket::is_upgrade(hdr)) {
    co_await serve_websocket(server_, std::move(stream_), parser.release(), req, id_);
    co_return Next::upgraded;
  }
  bool keep_alive = hdr.keep_alive() && !server_.stopping.load();
  auto length = parser.content_length();
  req.body_at_hand = parser.is_done() || (length && buffer_.size() >= *length);
  Match m = server_.dispatcher.router().match(req.method, req.path);
  const Route* route = m.route;
  // The guard (or the error page of a path nobody serves) may read the
  // database: off the loop, like the handler after it.
  auto where = server_.executor_for(route);
  if (where && route && req.body_at_hand) {
    Next next = co_await in_one_hop(parser, req, m, *where, keep_alive, t0);
    co_return next;
  }
  std::optional<Response> refusal;
  if (where && (!route || route->guard))
    refusal = co_await run_on(*where, [&] { return server_.dispatcher.admit(req, m); });
  else
    refusal = server_.dispatcher.admit(req, m);
  if (refusal) {
    Next next = co_await answer_unread(parser, req, *refusal, keep_alive, t0);
    co_return next;
  }
  refusal = co_await take_body(server_, stream_, buffer_, parser, req, *route);
  if (refusal) {
    // The rest of the body stays unread: answer and close.
    co_await respond(server_, stream_, req, *refusal, false, t0);
    co_await linger();
    co_return Next::close;
  }
  // From here a stop waits for the answer: the handler's work will be
  // done, and the client must hear of it.
  ctl_->handling = true;
  Response res;
  if (where) res = co_await run_on(*where, [&] { return server_.dispatcher.handle(req, *route); });
  else res = server_.dispatcher.handle(req, *route);
  co_await drop_uploads(req);
  keep_alive = keep_alive && !server_.stopping.load();
  co_await respond(server_, stream_, req, res, keep_alive, t0);
  ctl_->handling = false;
  co_return keep_alive ? Next::keep_alive : Next::close;
}

// The whole body came with the header: it is read here, with nothing to
// wait for, and the guard, the inputs and the handler then run as one task
// of the pool. What the guard takes (a database connection) so never waits
// in the pool's queue, where a burst of requests could hold every
// connection while the threads that would give them back wait for one.
awaitable<Next> HttpConnection::in_one_hop(RequestParser& parser, Request& req, Match& m,
                                           asio::any_io_executor where, bool keep_alive, Clock::time_point t0) {
  const Route& route = *m.route;
  std::optional<Response> body_refusal = co_await take_body(server_, stream_, buffer_, parser, req, route);
  ctl_->handling = true;
  Response res = co_await run_on(where, [&]() -> Response {
    // The guard still speaks first: a refused request learns nothing of its body.
    if (auto refused = server_.dispatcher.admit(req, m)) return std::move(*refused);
    if (body_refusal) return std::move(*body_refusal);
    return server_.dispatcher.handle(req, route);
  });
  co_await drop_uploads(req);
  // A refused body may be left partly unread.
  bool whole = !body_refusal;
  keep_alive = keep_alive && whole && !server_.stopping.load();
  co_await respond(server_, stream_, req, res, keep_alive, t0);
  if (!whole) co_await linger();
  ctl_->handling = false;
  co_return keep_alive ? Next::keep_alive : Next::close;
}

// The request's uploaded files are removed where they were written, off
// the loop, once the handler is done with them (a copy it kept lives on).
awaitable<void> HttpConnection::drop_uploads(Request& req) {
  if (req.files.empty()) co_return;
  co_await run_on(server_.upload_pool->get_executor(), [&] { req.files.clear(); });
}

// An answer given before the body was read. A small body still on its
// way is read and dropped, to keep the connection; a larger one (or one
// the client waits to be invited to send) is left unread and the
// connection closed after the answer.
awaitable<Next> HttpConnection::answer_unread(RequestParser& parser, const Request& req, Response& res,
                                              bool keep_alive, Clock::time_point t0) {
  constexpr std::uint64_t kDrainBytes = 64 * 1024;
  bool waits_to_send = beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
  bool small = parser.is_done() ||
               (parser.content_length() && *parser.content_length() <= kDrainBytes && !waits_to_send);
  if (!small) keep_alive = false;
  co_await respond(server_, stream_, req, res, keep_alive, t0);
  if (parser.is_done()) co_return keep_alive ? Next::keep_alive : Next::close;
  bool drained = false;
  if (keep_alive) drained = co_await drain(parser);
  if (drained) co_return Next::keep_alive;
  co_await linger();
  co_return Next::close;
}

// Reads and drops the rest of a body known to be small.
awaitable<bool> HttpConnection::drain(RequestParser& parser) {
  stream_.expires_after(opt_.idle_timeout);
  std::vector<char> sink(16 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = sink.data();
    parser.get().body().size = sink.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, tuple_awaitable);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return true;
}

// Closing with unread bytes would reset the connection, and a reset can
// wipe the answer before the peer read it: stop sending, read and drop
// what is still coming for a moment, then close.
awaitable<void> HttpConnection::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
  }
}

// A header that could not be read: answered, then the connection closed.
awaitable<void> HttpConnection::refuse(int status) {
  Request req;
  Response res = status_response(status);
  co_await respond(server_, stream_, req, res, false, Clock::now());
  co_await linger();
}

}  // namespace

awaitable<void> respond(Server::Impl& server, HttpStream& stream, const Request& req, Response& res, bool keep_alive,
                        Clock::time_point t0) {
  server.dispatcher.finish(req, res);
  stream.expires_after(server.opt.body_timeout);
  co_await write_response(stream, req, res, keep_alive);
  server.dispatcher.log_access(req, res.status, t0);
}

awaitable<void> serve_connection(Server::Impl& server, tcp::socket socket, Server::Impl::Worker& worker,
                                 ConnectionLimits::Slot slot) {
  HttpConnection connection(server, std::move(socket), worker, std::move(slot));
  co_await connection.run();
}

}  // namespace platform::web::internal
