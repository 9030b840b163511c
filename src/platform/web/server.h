#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web/router.h"

namespace platform::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;  // 0 picks a free port
  int threads = 0;             // event loops; 0: one per CPU the process may use
  // The body limit of every route that asks for no other (Route::max_body).
  // Bodies held in memory (anything but multipart) never pass it.
  std::size_t max_body_bytes = 8u << 20;
  std::size_t max_form_text_bytes = 8u << 20;    // all text fields of a multipart body
  std::size_t file_memory_threshold = 1u << 20;  // larger file parts go to disk
  // Bodies past this size wait for one of a few slots before more is read.
  std::size_t large_body_bytes = 1u << 20;
  std::size_t max_large_bodies = 8;
  std::filesystem::path temp_dir;                // default: the system's temp folder
  std::string session_key;                       // empty: no session cookie support
  std::string session_cookie = "session";
  std::chrono::seconds session_max_age = std::chrono::hours(24 * 14);
  std::chrono::seconds idle_timeout = std::chrono::seconds(75);
  std::chrono::seconds body_timeout = std::chrono::seconds(600);
  // A peer that lags more, in bytes or in frames waiting, is dropped as a
  // slow consumer. A single larger frame still goes to an empty queue.
  std::size_t ws_max_queued_bytes = 1u << 20;
  std::size_t ws_max_queued_frames = 1000;
  std::size_t ws_max_message_bytes = 1u << 20;   // a larger message closes the connection (1009)
  // Added to every answer that did not set a header of the same name.
  HeaderList default_headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},  // static files bring their own
  };
  bool access_log = true;
  // Where log lines go; default: standard error.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the worker threads; returns at once.
  void start();
  unsigned short port() const;
  // Blocks until stop() is called (from another thread or a signal handler thread).
  void wait();
  // Stops accepting, lets requests in progress finish (up to grace), closes
  // idle and WebSocket connections, joins the workers.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::web
