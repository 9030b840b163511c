// The server's lifecycle: binding, the accept loop that spreads
// connections over the workers' event loops, and the orderly stop. The
// connections themselves live in http_connection.cpp and ws_session.cpp.
#include "platform/web/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/util/log.h"
#include "platform/web/cpu_budget.h"
#include "platform/web/descriptors.h"
#include "platform/web/server_impl.h"

namespace platform::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

ServerOptions completed(ServerOptions o) {
  if (!o.log) o.log = [](std::string_view line) { util::log_line(util::log_level_of(line), line); };
  if (o.temp_dir.empty()) o.temp_dir = std::filesystem::temp_directory_path();
  return o;
}

}  // namespace

Server::Impl::Impl(const Router& router, ServerOptions options)
    : opt(completed(std::move(options))),
      dispatcher(router, opt),
      limits(opt.max_connections, opt.max_connections_per_address),
      large_bodies(opt.max_large_bodies) {}

std::uint64_t Server::Impl::add_conn(std::shared_ptr<Conn> c) {
  std::lock_guard lock(conns_mutex);
  std::uint64_t id = ++next_id;
  conns[id] = std::move(c);
  return id;
}

void Server::Impl::remove_conn(std::uint64_t id) {
  std::lock_guard lock(conns_mutex);
  conns.erase(id);
  conns_cv.notify_all();
}

void Server::Impl::with_conn(std::uint64_t id, const std::function<void(Conn&)>& f) {
  std::lock_guard lock(conns_mutex);
  if (auto it = conns.find(id); it != conns.end()) f(*it->second);
}

std::optional<asio::any_io_executor> Server::Impl::executor_for(const Route* route) {
  if (!route) return handler_pool->get_executor();
  switch (route->runs) {
    case Route::Runs::loop:
      return std::nullopt;
    case Route::Runs::handlers:
      return handler_pool->get_executor();
    case Route::Runs::long_work:
      break;
  }
  auto it = route->pool.empty() ? route_pools.end() : route_pools.find(route->pool);
  return it == route_pools.end() ? long_pool->get_executor() : it->second->get_executor();
}

// The worker with the fewest open connections; ties go round the workers.
Server::Impl::Worker& Server::Impl::pick_worker() {
  std::size_t n = workers.size(), best = next_worker % n;
  for (std::size_t k = 1; k < n; ++k) {
    std::size_t i = (next_worker + k) % n;
    if (workers[i]->connections.load() < workers[best]->connections.load()) best = i;
  }
  next_worker = best + 1;
  return *workers[best];
}

namespace {

// The client's address as it is counted: an IPv4 peer of a dual-stack
// socket counts as itself.
std::string peer_address(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
  return a.to_string();
}

}  // namespace

asio::awaitable<void> Server::Impl::accept_loop() {
  constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds retry{0};
  for (;;) {
    // A connection lives on one worker's loop: its reads, writes and
    // handler calls never run concurrently.
    Worker& w = pick_worker();
    boost::system::error_code ec;
    std::optional<tcp::socket> sock;
    try {
      auto [e, accepted] = co_await acceptor.async_accept(w.io, tuple_awaitable);
      ec = e;
      if (!e) sock.emplace(std::move(accepted));
    } catch (const boost::system::system_error& e) {
      ec = e.code();  // what the accept needs of the worker's loop could not be had
    }
    if (stopping.load() || ec == asio::error::operation_aborted) co_return;
    if (ec && is_resource_shortage(ec)) {
      // The connection waits in the backlog until something else closes.
      if (retry == std::chrono::milliseconds(0)) dispatcher.log("[WARNING] accept: " + ec.message() + "; waiting");
      retry = accept_retry_delay(retry);
      accept_pause.expires_after(retry);
      co_await accept_pause.async_wait(tuple_awaitable);
      continue;
    }
    if (ec) continue;  // a peer that went away before its accept
    retry = std::chrono::milliseconds(0);
    std::string address = peer_address(*sock);
    auto admission = limits.admit(address);
    if (!admission.slot) {
      refuse_connection(*sock, address, admission.refusal);
      continue;
    }
    boost::system::error_code nd;
    sock->set_option(tcp::no_delay(true), nd);  // small replies and frames go out at once
    ++w.connections;  // counted now, so that a burst of connects spreads out
    asio::co_spawn(w.io, internal::serve_connection(*this, std::move(*sock), w, std::move(*admission.slot)),
                   asio::detached);
  }
}

// A connection past the limits: a short 503 if the socket takes it at
// once, and closed. It never waits, so a flood costs no descriptors. What
// the client already sent is read first: closing on unread bytes resets
// the connection, which could wipe the answer before it is read.
void Server::Impl::refuse_connection(tcp::socket& sock, const std::string& address, ConnectionLimits::Refusal why) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
      "Retry-After: 5\r\nConnection: close\r\n\r\n{\"detail\":\"Service Unavailable\"}";
  int fd = sock.native_handle();
  char sink[16 * 1024];
  for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  [[maybe_unused]] auto sent = ::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  // One line per ten seconds at most: a flood must not flood the log too.
  ++refusals_unlogged;
  auto now = std::chrono::steady_clock::now();
  if (refusals_unlogged > 1 && now - last_refusal_log < std::chrono::seconds(10)) return;
  std::string reason = why == ConnectionLimits::Refusal::per_address
                           ? std::to_string(opt.max_connections_per_address) + " open from that address"
                           : std::to_string(limits.total_limit()) + " open in all";
  dispatcher.log("[WARNING] connection from " + address + " refused: " + reason + " (" +
                 std::to_string(refusals_unlogged) + " refused since the last note)");
  refusals_unlogged = 0;
  last_refusal_log = now;
}

void Server::Impl::start_threads(unsigned loops, unsigned handler_threads, unsigned long_threads) {
  for (unsigned i = 0; i < loops; ++i) {
    auto w = std::make_unique<Worker>();
    w->guard.emplace(w->io.get_executor());
    // The loop's reactor (its descriptors) now, not at its first accept:
    // that may come when the process has no descriptor left.
    asio::steady_timer reactor_now(w->io);
    workers.push_back(std::move(w));
  }
  handler_pool.emplace(handler_threads);
  long_pool.emplace(long_threads);
  upload_pool.emplace(std::min<std::size_t>(opt.max_large_bodies, 64) + 2);
  std::map<std::string, unsigned> sizes;
  for (const auto& r : dispatcher.router().routes())
    if (!r->pool.empty()) sizes[r->pool] = std::max({sizes[r->pool], r->pool_threads, 1u});
  for (const auto& [name, threads] : sizes) route_pools[name] = std::make_unique<asio::thread_pool>(threads);
  // The pools' reactors too, for the same reason: a timer made on a pool
  // when descriptors have run out would leave it half built.
  {
    asio::steady_timer handler_now(handler_pool->get_executor()), long_now(long_pool->get_executor()),
        upload_now(upload_pool->get_executor()), accept_now(accept_io);
    for (auto& [name, pool] : route_pools) asio::steady_timer pool_now(pool->get_executor());
  }
  accept_guard.emplace(accept_io.get_executor());
  asio::co_spawn(accept_io, accept_loop(), asio::detached);
  threads.emplace_back([this] { accept_io.run(); });
  for (auto& w : workers) threads.emplace_back([w = w.get()] { w->io.run(); });
}

// Idle keep-alive connections and WebSockets are closed at once; busy ones
// finish their answer first, for up to `grace`, or `long_grace` once their
// handler runs (its work is done whether or not its client hears of it);
// then whatever is left is cut off.
void Server::Impl::close_connections(std::chrono::milliseconds grace, std::chrono::milliseconds long_grace) {
  auto cancel = [](const std::shared_ptr<Conn>& c) {
    asio::post(c->executor, [c] {
      if (c->cancel) c->cancel();
    });
  };
  auto start = std::chrono::steady_clock::now();
  auto short_end = start + grace, long_end = start + std::max(grace, long_grace);
  bool told = false;
  std::unique_lock lock(conns_mutex);
  for (;;) {
    bool past_short = std::chrono::steady_clock::now() >= short_end;
    std::size_t handling = 0;
    for (auto& [id, c] : conns) {
      if (c->handling.load()) {
        ++handling;
        continue;
      }
      if (past_short && c->abort) c->abort();
      if (past_short || !c->busy.load()) cancel(c);
    }
    if (conns.empty() || std::chrono::steady_clock::now() >= long_end) break;
    if (past_short && handling > 0 && !told) {
      told = true;
      dispatcher.log("[INFO] stopping: waiting for " + std::to_string(handling) + " request(s) in progress");
    }
    conns_cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  for (auto& [id, c] : conns) {
    if (c->abort) c->abort();
    cancel(c);
  }
  conns_cv.wait_for(lock, std::chrono::milliseconds(200), [this] { return conns.empty(); });
}

void Server::Impl::join_threads() {
  accept_guard.reset();
  accept_io.stop();
  for (auto& w : workers) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  // The pending accept holds a socket of a worker's loop: let it finish
  // (aborted, the acceptor being closed) before the workers go.
  boost::system::error_code ec;
  acceptor.close(ec);
  accept_io.restart();
  accept_io.run();
  // Handlers, WebSocket calls and uploads still running refer to their
  // connection's frame: let them finish before the frames go.
  for (auto* pool : {&handler_pool, &long_pool, &upload_pool}) {
    if (!*pool) continue;
    (*pool)->join();
    pool->reset();
  }
  for (auto& [name, pool] : route_pools) pool->join();
  route_pools.clear();
  // Connections still left are dropped here, while the state they
  // report back to is intact.
  workers.clear();
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(std::chrono::milliseconds(1000)); }

void Server::start() {
  auto& d = *impl_;
  tcp::endpoint ep(asio::ip::make_address(d.opt.host), d.opt.port);
  d.acceptor.open(ep.protocol());
  d.acceptor.set_option(asio::socket_base::reuse_address(true));
  d.acceptor.bind(ep);
  d.acceptor.listen(asio::socket_base::max_listen_connections);
  d.bound_port = d.acceptor.local_endpoint().port();
  std::size_t total = connections_within(open_files_limit(), d.opt.max_connections);
  if (total < d.opt.max_connections)
    d.dispatcher.log("[WARNING] open files limited: at most " + std::to_string(total) + " connections");
  d.limits.set_total(total);
  if (d.opt.memory_release_interval.count() > 0)
    d.memory_releaser.emplace(d.opt.memory_release_interval, d.opt.memory_release_bytes);
  // One loop per CPU the process may use: more only add switching. The
  // pools' work mostly waits (the database, child processes, mail
  // servers), so they get more threads than there are CPUs.
  unsigned cpus = usable_cpus();
  unsigned loops = d.opt.threads > 0 ? static_cast<unsigned>(d.opt.threads) : cpus;
  unsigned handlers = d.opt.handler_threads > 0 ? static_cast<unsigned>(d.opt.handler_threads)
                                                : std::clamp(4 * cpus, 8u, 32u);
  d.start_threads(loops, handlers, std::max(4u, 2 * cpus));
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
      boost::system::error_code ec;
      d.acceptor.close(ec);
      d.accept_pause.cancel();
    });
    d.close_connections(grace, d.opt.long_work_grace);
    d.join_threads();
  }
  d.memory_releaser.reset();
  {
    std::lock_guard lock(d.stop_mutex);
    d.stopped = true;
  }
  d.stop_cv.notify_all();
}

}  // namespace platform::web
