#pragma once
// A chat client over a real WebSocket: frames arrive on a loop thread and
// wait in a queue, so a test can ask "what came" and "did nothing come"
// without ever cancelling a read; a client can also stop reading, as a
// stalled browser does.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/json.h"

namespace chattest {

using platform::Json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One event loop on its own thread, shared by any number of clients.
class PeerLoop {
 public:
  PeerLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Clients that outlive the loop are closed when it goes.
  ~PeerLoop() { stop(); }
  // No handler runs after this: what the clients gathered may be read.
  void stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct PeerOptions {
  std::string cookie;
  std::optional<std::string> origin;
  // Called on the loop thread for each text frame instead of queueing it.
  std::function<void(std::string&&)> on_frame;
};

class ChatPeer : public std::enable_shared_from_this<ChatPeer> {
 public:
  ChatPeer(PeerLoop& loop, unsigned short port, const std::string& target, PeerOptions o = {})
      : ws_(asio::make_strand(loop.io())), on_frame_(std::move(o.on_frame)) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (!o.cookie.empty()) req.set(beast::http::field::cookie, o.cookie);
      if (o.origin) req.set(beast::http::field::origin, *o.origin);
    }));
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  ~ChatPeer() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Starts the reading; call once, right after construction.
  void start() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->read(); });
  }
  // No further reads: what the server sends piles up in its queue and in
  // the socket buffers.
  void stop_reading() { reading_ = false; }

  void send(const Json& j) { send_raw(j.dump()); }
  void send_raw(std::string text) {
    std::promise<beast::error_code> done;
    auto f = done.get_future();
    asio::post(ws_.get_executor(), [this, &text, &done] {
      ws_.text(true);
      ws_.async_write(asio::buffer(text), [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    if (auto ec = f.get()) throw beast::system_error(ec);
  }
  // Sends a close frame and waits for the server's answer.
  void close() {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ws_.get_executor(), [this, &done] {
      ws_.async_close(websocket::close_code::normal, [&done](beast::error_code) { done.set_value(); });
    });
    f.wait_for(3s);
    wait_closed(3s);
  }

  // The next frame, or nothing when none came within the timeout.
  std::optional<Json> next(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !frames_.empty() || closed_; });
    if (frames_.empty()) return std::nullopt;
    std::string text = std::move(frames_.front());
    frames_.pop_front();
    return Json::parse(text);
  }
  // The next frame of that type; frames of other types before it are dropped.
  Json expect(const std::string& type, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto j = next(left);
      if (j && j->value("type", "") == type) return *j;
    }
    throw std::runtime_error("no frame of type " + type);
  }
  // Every frame that comes until the line has been quiet for `quiet`.
  std::vector<Json> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Json> out;
    while (auto j = next(quiet)) out.push_back(std::move(*j));
    return out;
  }
  // Waits until the server closed the connection; its close code, or nothing.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return closed_; });
    if (!closed_) return std::nullopt;
    return close_code_;
  }
  std::string close_reason() {
    std::lock_guard lock(mutex_);
    return close_reason_;
  }

 private:
  void read() {
    if (!reading_) return;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mutex_);
        self->closed_ = true;
        self->close_code_ = static_cast<int>(self->ws_.reason().code);
        self->close_reason_ = std::string(self->ws_.reason().reason.c_str());
        self->cv_.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->on_frame_) {
        self->on_frame_(std::move(text));
      } else {
        std::lock_guard lock(self->mutex_);
        self->frames_.push_back(std::move(text));
        self->cv_.notify_all();
      }
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::function<void(std::string&&)> on_frame_;
  beast::flat_buffer buffer_;
  std::atomic<bool> reading_{true};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  int close_code_ = 0;
  std::string close_reason_;
};

// A started client.
inline std::shared_ptr<ChatPeer> connect_peer(PeerLoop& loop, unsigned short port, const std::string& target,
                                              PeerOptions o = {}) {
  auto p = std::make_shared<ChatPeer>(loop, port, target, std::move(o));
  p->start();
  return p;
}

}  // namespace chattest
