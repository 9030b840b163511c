// The test kit's WebSocket client, in a file of its own: Beast's stream
// templates are compiled here once, not in every test that opens a socket.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "testkit.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsLoop::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::thread thread{[this] { io.run(); }};
};

WsLoop::WsLoop() : impl_(std::make_unique<Impl>()) {}
WsLoop::~WsLoop() { stop(); }

void WsLoop::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

struct WsClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : ws(asio::make_strand(io)) {}

  void read() {
    if (!reading) return;
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mutex);
        self->closed = true;
        self->close_code = static_cast<int>(self->ws.reason().code);
        self->close_text = std::string(self->ws.reason().reason.c_str());
        self->cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      if (self->on_frame) {
        self->on_frame(std::move(text));
      } else {
        std::lock_guard lock(self->mutex);
        self->frames.push_back(std::move(text));
        self->cv.notify_all();
      }
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws;
  std::function<void(std::string&&)> on_frame;
  beast::flat_buffer buffer;
  std::atomic<bool> started{false};
  std::atomic<bool> reading{true};
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
  int close_code = 0;
  std::string close_text;
};

WsClient::WsClient(unsigned short port, const std::string& target, const std::string& cookie_header)
    : own_loop_(std::make_unique<WsLoop>()) {
  connect(*own_loop_, port, target, WsOptions{cookie_header, std::nullopt, {}});
}

WsClient::WsClient(WsLoop& loop, unsigned short port, const std::string& target, WsOptions options) {
  connect(loop, port, target, std::move(options));
}

void WsClient::connect(WsLoop& loop, unsigned short port, const std::string& target, WsOptions o) {
  impl_ = std::make_shared<Impl>(loop.impl_->io);
  impl_->on_frame = std::move(o.on_frame);
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
    if (!o.cookie.empty()) req.set(beast::http::field::cookie, o.cookie);
    if (o.origin) req.set(beast::http::field::origin, *o.origin);
  }));
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WsClient::start() {
  if (impl_->started.exchange(true)) return;
  asio::post(impl_->ws.get_executor(), [self = impl_] { self->read(); });
}

void WsClient::stop_reading() { impl_->reading = false; }

void WsClient::send(const std::string& text) {
  std::promise<beast::error_code> done;
  auto f = done.get_future();
  asio::post(impl_->ws.get_executor(), [this, &text, &done] {
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(text), [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  if (auto ec = f.get()) throw beast::system_error(ec);
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  start();
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [this] { return !impl_->frames.empty() || impl_->closed; });
  if (impl_->frames.empty()) return std::nullopt;
  std::string text = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return text;
}

std::optional<int> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [this] { return impl_->closed; });
  if (!impl_->closed) return std::nullopt;
  return impl_->close_code;
}

std::optional<std::pair<int, std::string>> WsClient::close_reason() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->closed) return std::nullopt;
  return std::make_pair(impl_->close_code, impl_->close_text);
}

void WsClient::close() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(impl_->ws.get_executor(), [self = impl_, done] {
    self->ws.async_close(websocket::close_code::normal, [self, done](beast::error_code) {
      // A client that never read learns of the close here.
      std::lock_guard lock(self->mutex);
      if (!self->closed) {
        self->closed = true;
        self->close_code = static_cast<int>(self->ws.reason().code);
        self->close_text = std::string(self->ws.reason().reason.c_str());
      }
      self->cv.notify_all();
      done->set_value();
    });
  });
  f.wait_for(std::chrono::seconds(3));
  wait_closed(std::chrono::seconds(3));
}

bool WsClient::is_open() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->closed;
}

}  // namespace testkit
