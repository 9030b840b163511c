// WebSocket connections: the handshake (route, guard, factory), the
// connection's send queue, and the session's life, whose calls run in
// order on the long-work pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/web/http_types.h"
#include "platform/web/run_on.h"
#include "platform/web/websocket.h"

namespace platform::web::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// One WebSocket connection. The read loop and every write run on the
// connection's strand; send_shared may be called from any thread.
class WsConnection : public WebSocket, public std::enable_shared_from_this<WsConnection> {
 public:
  using Frame = std::shared_ptr<const std::string>;

  WsConnection(websocket::stream<beast::tcp_stream> ws, std::size_t max_bytes, std::size_t max_frames)
      : ws_(std::move(ws)), max_bytes_(max_bytes), max_frames_(max_frames) {}

  bool send_shared(Frame text) override {
    if (!text || !open_.load()) return false;
    bool overflow = false;
    {
      std::lock_guard lock(mutex_);
      // Counted with the frame being written: what the peer has not taken yet.
      if (queued_frames_ + 1 > max_frames_ || (queued_bytes_ > 0 && queued_bytes_ + text->size() > max_bytes_)) {
        overflow = true;
      } else {
        queued_bytes_ += text->size();
        ++queued_frames_;
        queue_.push_back(std::move(text));
      }
    }
    if (overflow) {
      // The peer is not reading: drop it rather than grow without bound.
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

  void mark_closed() {
    open_.store(false);
    drop_queue();
  }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  // Ends the connection without a closing handshake; what waited to be
  // sent is let go at once.
  void abort() {
    open_.store(false);
    drop_queue();
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void drop_queue() {
    std::deque<Frame> gone;
    std::lock_guard lock(mutex_);
    gone.swap(queue_);
  }

  // Runs on the strand: starts the next write, or the close once the queue is empty.
  void pump() {
    if (writing_) return;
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
      ws_.async_write(asio::buffer(*current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        {
          std::lock_guard lock(self->mutex_);
          self->queued_bytes_ -= std::min(self->queued_bytes_, self->current_->size());
          self->queued_frames_ -= std::min<std::size_t>(self->queued_frames_, 1);
        }
        self->writing_ = false;
        self->current_.reset();
        if (ec) {
          self->open_.store(false);
          self->drop_queue();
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
  std::size_t max_bytes_;
  std::size_t max_frames_;
  std::atomic<bool> open_{true};
  std::mutex mutex_;
  std::deque<Frame> queue_;
  // Frames queued or being written, and their bytes.
  std::size_t queued_bytes_ = 0;
  std::size_t queued_frames_ = 0;
  // Strand-only state.
  Frame current_;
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
  bool send_shared(std::shared_ptr<const std::string> text) override {
    auto c = conn_.lock();
    return c && c->send_shared(std::move(text));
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

// What the handshake's route made of the request: a session, a refusal
// given as a close frame, or an HTTP answer instead of the upgrade.
struct Handshake {
  std::unique_ptr<WsSession> session;
  std::optional<WsRefusal> refusal;
  std::optional<Response> answer;
};

Handshake route_handshake(const Dispatcher& dispatcher, Request& req) {
  Handshake h;
  bool upgraded = false;
  Response answer = dispatcher.shielded(req, [&] {
    try {
      Match m = dispatcher.router().match("WS", req.path);
      if (!m.route) throw HttpError(404, "Not Found");
      req.path_params = std::move(m.params);
      req.route_pattern = m.route->pattern;
      if (m.route->guard) m.route->guard(req);
      Router::convert_inputs(*m.route, req);
      h.session = m.route->ws_factory(req);
      if (!h.session) h.refusal = WsRefusal{1008, ""};
    } catch (const WsRefusal& r) {
      h.refusal = r;
    }
    upgraded = true;
    return Response();
  });
  if (!upgraded) h.answer = std::move(answer);
  return h;
}

// The 101 answer; nullptr when the handshake failed.
awaitable<std::shared_ptr<WsConnection>> accept(Server::Impl& server, HttpStream stream, UpgradeRequest upgrade,
                                                const Request& req, Clock::time_point t0) {
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<HttpStream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator([&server](websocket::response_type& r) {
    HeaderList extra;
    server.dispatcher.add_default_headers(extra);
    for (const auto& [k, v] : extra) r.set(k, v);
  }));
  ws.read_message_max(0);  // SessionLife::read_message keeps its own limit, closing cleanly
  bhttp::request<bhttp::string_body> accept_req;
  accept_req.base() = upgrade.base();
  auto [ec] = co_await ws.async_accept(accept_req, tuple_awaitable);
  server.dispatcher.log_access(req, ec ? 400 : 101, t0);
  if (ec) co_return nullptr;
  co_return std::make_shared<WsConnection>(std::move(ws), server.opt.ws_max_queued_bytes,
                                            server.opt.ws_max_queued_frames);
}

// A live session: its messages read one at a time, each handed to the
// session on a strand over the long-work pool and awaited there, so that a
// slow database write holds up neither the other connections of this loop
// nor, being awaited, the order of this one's calls.
class SessionLife {
 public:
  SessionLife(Server::Impl& server, std::shared_ptr<WsConnection> conn, std::string route)
      : server_(server), conn_(std::move(conn)), route_(std::move(route)),
        strand_(asio::make_strand(server.long_pool->get_executor())) {}

  awaitable<void> run(WsSession& session);
  awaitable<void> close_and_drain(std::uint16_t code, const std::string& reason);

 private:
  awaitable<bool> read_message(beast::flat_buffer& frame, WsSession& session);
  awaitable<bool> call(const char* what, const std::function<void()>& f);

  Server::Impl& server_;
  std::shared_ptr<WsConnection> conn_;
  std::string route_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

awaitable<void> SessionLife::run(WsSession& session) {
  auto handle = std::make_shared<WsHandle>(conn_);
  bool opened = co_await call("open", [&] { session.on_open(handle); });
  if (!opened) conn_->close(1011, "");
  beast::flat_buffer frame;
  for (;;) {
    bool got = co_await read_message(frame, session);
    if (!got) break;
    if (!conn_->stream().got_text()) {
      frame.consume(frame.size());
      continue;
    }
    std::string text = beast::buffers_to_string(frame.data());
    frame.consume(frame.size());
    co_await call("frame", [&] { session.on_text(text); });
  }
  conn_->mark_closed();
  co_await call("close", [&] { session.on_close(); });
}

// One whole message into `frame`; false once the connection ended. A
// message past the size limit closes the connection with 1009 by a closing
// handshake, which reads and drops what is still on its way: the stream's
// own failure path closes the socket with bytes unread, which resets a
// peer still sending.
awaitable<bool> SessionLife::read_message(beast::flat_buffer& frame, WsSession& session) {
  auto& ws = conn_->stream();
  do {
    auto [ec, n] = co_await ws.async_read_some(frame, 64 * 1024, tuple_awaitable);
    if (ec) co_return false;
    if (frame.size() > server_.opt.ws_max_message_bytes) {
      std::size_t bytes = frame.size();
      frame.consume(frame.size());
      co_await call("oversized", [&] { session.on_oversized(bytes); });
      co_await close_and_drain(1009, session.oversized_reason());
      co_return false;
    }
  } while (!ws.is_message_done());
  co_return true;
}

// Closes and reads until the peer has answered the close.
awaitable<void> SessionLife::close_and_drain(std::uint16_t code, const std::string& reason) {
  conn_->close(code, reason);
  beast::flat_buffer sink;
  for (;;) {
    auto [ec, n] = co_await conn_->stream().async_read_some(sink, 64 * 1024, tuple_awaitable);
    if (ec) break;
    sink.consume(sink.size());
  }
}

// One call of the session on its strand; false when it threw.
awaitable<bool> SessionLife::call(const char* what, const std::function<void()>& f) {
  bool ok = co_await run_on(strand_, [&] {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      server_.dispatcher.log(std::string("[ERROR] WS ") + what + " " + route_ + ": " + e.what());
    } catch (...) {
      server_.dispatcher.log(std::string("[ERROR] WS ") + what + " " + route_ + ": unknown exception");
    }
    return false;
  });
  co_return ok;
}

}  // namespace

awaitable<void> serve_websocket(Server::Impl& server, HttpStream stream, UpgradeRequest upgrade, Request& req,
                                std::uint64_t conn_id) {
  auto t0 = Clock::now();
  // The guard and the session's factory may read the database.
  Handshake h = co_await run_on(server.handler_pool->get_executor(),
                                [&] { return route_handshake(server.dispatcher, req); });
  if (h.answer) {
    co_await respond(server, stream, req, *h.answer, false, t0);
    co_return;
  }
  std::shared_ptr<WsConnection> conn = co_await accept(server, std::move(stream), std::move(upgrade), req, t0);
  if (!conn) co_return;
  std::weak_ptr<WsConnection> weak = conn;
  server.with_conn(conn_id, [&](Server::Impl::Conn& c) {
    c.cancel = [conn, reason = server.dispatcher.router().word(Cause::stopping)] { conn->close(1001, reason); };
    c.abort = [weak] {
      if (auto ws = weak.lock()) ws->abort();
    };
    c.busy = false;
  });
  SessionLife life(server, conn, req.route_pattern);
  if (h.refusal) {
    co_await life.close_and_drain(h.refusal->code, h.refusal->reason);
    co_return;
  }
  co_await life.run(*h.session);
}

}  // namespace platform::web::internal
