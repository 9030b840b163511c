#pragma once
// The server's shared state, as its pieces see it: the lifecycle and accept
// loop (server.cpp), HTTP connections (http_connection.cpp), request bodies
// (body_reader.cpp) and WebSockets (ws_session.cpp). Asio only: the Beast
// types stay in http_types.h.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/util/memory_release.h"
#include "platform/web/admission_gate.h"
#include "platform/web/connection_limits.h"
#include "platform/web/dispatch.h"
#include "platform/web/server.h"

namespace platform::web {

struct Server::Impl {
  ServerOptions opt;
  internal::Dispatcher dispatcher;

  // One event loop per worker thread, each connection pinned to one of them
  // for its whole life. A single loop shared by all threads made every read,
  // write and timer go through one mutex and condition variable, and past a
  // handful of concurrent requests the threads spent their time waking each
  // other instead of serving.
  struct Worker {
    std::atomic<int> connections{0};  // outlives io: dropped connections still count down
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_worker = 0;  // accept loop only: where ties start
  boost::asio::io_context accept_io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> accept_guard;
  boost::asio::ip::tcp::acceptor acceptor{accept_io};
  boost::asio::steady_timer accept_pause{accept_io};  // after an accept failed for want of descriptors
  ConnectionLimits limits;
  // Accept loop only: refusals not yet logged, and when the last line went out.
  std::size_t refusals_unlogged = 0;
  std::chrono::steady_clock::time_point last_refusal_log{};
  std::vector<std::thread> threads;
  // Guards and handlers of ordinary requests, and the error pages.
  std::optional<boost::asio::thread_pool> handler_pool;
  // Long handlers and WebSocket sessions: whatever may wait a long time.
  std::optional<boost::asio::thread_pool> long_pool;
  // Multipart bodies: their parsing, and the files it creates, writes and
  // removes. Threads of their own, so that a slow disk holds up uploads
  // only: room for every large body at once and a few small forms.
  std::optional<boost::asio::thread_pool> upload_pool;
  // The pools routes ask for by name (Route::pool).
  std::map<std::string, std::unique_ptr<boost::asio::thread_pool>> route_pools;
  // Where a route's guard and handler run; nothing for one that runs on
  // its loop. No route (a 404, a 405): the handler pool, as the error
  // page may read the database.
  std::optional<boost::asio::any_io_executor> executor_for(const Route* route);
  AdmissionGate large_bodies;  // bodies being read past large_body_bytes
  std::optional<platform::util::MemoryReleaser> memory_releaser;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned short> bound_port{0};

  // Live connections, so that stop() can close the idle ones.
  struct Conn {
    boost::asio::any_io_executor executor;
    std::function<void()> cancel;  // runs on executor
    std::function<void()> abort;   // a WebSocket's hard stop; any thread
    std::atomic<bool> busy{false};      // between a request's header and its answer
    std::atomic<bool> handling{false};  // its handler runs, or its answer goes out
  };
  std::mutex conns_mutex;
  std::condition_variable conns_cv;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 0;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopped = false;

  Impl(const Router& router, ServerOptions options);

  std::uint64_t add_conn(std::shared_ptr<Conn> c);
  void remove_conn(std::uint64_t id);
  // Runs f on the connection's entry under the table's lock, if it is still there.
  void with_conn(std::uint64_t id, const std::function<void(Conn&)>& f);

  Worker& pick_worker();
  boost::asio::awaitable<void> accept_loop();
  void refuse_connection(boost::asio::ip::tcp::socket& socket, const std::string& address,
                         ConnectionLimits::Refusal why);
  void start_threads(unsigned loops, unsigned handler_threads, unsigned long_threads);
  void close_connections(std::chrono::milliseconds grace, std::chrono::milliseconds long_grace);
  void join_threads();
};

namespace internal {

// One accepted connection, served until it closes (http_connection.cpp).
boost::asio::awaitable<void> serve_connection(Server::Impl& server, boost::asio::ip::tcp::socket socket,
                                              Server::Impl::Worker& worker, ConnectionLimits::Slot slot);

}  // namespace internal

}  // namespace platform::web
