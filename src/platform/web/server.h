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
  // The pool that runs guards and handlers (whatever is not on a loop nor
  // long work); 0: four per CPU, at least 8 and at most 32. Its threads
  // mostly wait on the database, whose waits for the write lock are
  // bounded, and each holds a database connection: more threads than the
  // database pool has connections would only queue there.
  int handler_threads = 0;
  // The body limit of every route that asks for no other (Route::max_body).
  // Bodies held in memory (anything but multipart) never pass it: small,
  // as many may be read at once before anyone has signed in.
  std::size_t max_body_bytes = 1u << 20;
  std::size_t max_form_text_bytes = 1u << 20;    // all text fields of a multipart body
  std::size_t file_memory_threshold = 1u << 20;  // larger file parts go to disk
  // Bodies past this size wait for one of a few slots before more is read.
  std::size_t large_body_bytes = 1u << 20;
  std::size_t max_large_bodies = 8;
  std::filesystem::path temp_dir;                // default: the system's temp folder
  // Runs before each write of an uploaded file to disk, on the thread that
  // writes it; tests slow the disk down with it.
  std::function<void()> before_upload_write;
  std::string session_key;                       // empty: no session cookie support
  std::string session_cookie = "session";
  std::chrono::seconds session_max_age = std::chrono::hours(24 * 14);
  std::chrono::seconds idle_timeout = std::chrono::seconds(75);  // between requests of a kept-alive connection
  // A request header must be complete this long after the connection was
  // accepted, or after its first byte arrived on a kept-alive one.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Open connections in all and from one client address; past either a new
  // connection is answered 503 and closed at once. A browser keeps about 6
  // per host plus a WebSocket per open tab, a phone a few: 128 leaves one
  // person's machine room to spare, and 1024 an office of 50 with all of
  // them at once. The total is lowered to fit the limit on open files.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_address = 128;
  // At a stop, a request whose handler is already running gets this long
  // to finish and be answered (an import that commits must tell its client
  // so); requests still being read get stop()'s own, shorter grace.
  std::chrono::milliseconds long_work_grace = std::chrono::seconds(120);
  // Heap memory that large work freed goes back to the system: looked at
  // this often, given back once this much more lies free. Zero: never.
  std::chrono::milliseconds memory_release_interval = std::chrono::seconds(1);
  std::size_t memory_release_bytes = 16u << 20;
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
  // Where log lines go; default: the process's log (platform/util/log.h).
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
  // Stops accepting and closes idle and WebSocket connections at once;
  // requests in progress finish, for up to `grace`, or up to the options'
  // long_work_grace once their handler runs; then joins the workers (a
  // handler still running is waited for: it cannot be interrupted).
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::web
