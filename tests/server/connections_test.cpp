// What a crowd of connections may take: open connections are bounded in
// all and per client address, a header must come whole within its
// deadline, and running out of descriptors makes the accept loop wait
// instead of spinning.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

web::Router ping_router() {
  web::Router r;
  r.get("/ping", [](web::Request&) { return web::Response::json(true); });
  return r;
}

// One client socket from a chosen loopback address (all of 127/8 is this
// machine): a host of its own as the server counts them. One descriptor
// each, so that a flood of them fits any limit on open files.
class Peer {
 public:
  Peer(unsigned short port, const std::string& from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What came until the server closed, or the timeout passed (then open).
  struct Read {
    std::string bytes;
    bool closed = false;
  };
  Read read(Ms timeout) const {
    Read out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  // How long until the server closed the connection, if it did within `timeout`.
  std::optional<Ms> closed_within(Ms timeout) const {
    auto t0 = std::chrono::steady_clock::now();
    Read r = read(timeout);
    if (!r.closed) return std::nullopt;
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
  }

 private:
  int fd_;
  bool connected_ = false;
};

bool served(unsigned short port, const std::string& from) {
  Peer p(port, from);
  p.send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return p.read(3s).bytes.rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

// Idle connections from one host beyond its share are refused at once;
// connections given back free their places, and other hosts are served.
TEST(Connections, BoundedPerAddressAndInAll) {
  web::Router router = ping_router();
  web::ServerOptions o;
  o.max_connections = 8;
  o.max_connections_per_address = 4;
  testkit::TestServer srv(router, o);
  std::vector<std::unique_ptr<Peer>> open;
  struct Step {
    std::string from;
    bool admitted;
    std::string why;
  } steps[] = {
      {"127.0.0.2", true, "first of a host"},
      {"127.0.0.2", true, "second"},
      {"127.0.0.2", true, "third"},
      {"127.0.0.2", true, "fourth, its share"},
      {"127.0.0.2", false, "past its share"},
      {"127.0.0.3", true, "another host"},
      {"127.0.0.3", true, "another host again"},
      {"127.0.0.4", true, "a third host"},
      {"127.0.0.5", true, "the last in all"},
      {"127.0.0.6", false, "past the total"},
  };
  for (const auto& s : steps) {
    auto p = std::make_unique<Peer>(srv.port(), s.from);
    ASSERT_TRUE(p->connected()) << s.why;
    Peer::Read r = p->read(300ms);
    if (s.admitted) {
      EXPECT_FALSE(r.closed) << s.why;
      EXPECT_TRUE(r.bytes.empty()) << s.why;
      open.push_back(std::move(p));
    } else {
      EXPECT_TRUE(r.closed) << s.why;
      EXPECT_EQ(r.bytes.rfind("HTTP/1.1 503", 0), 0u) << s.why << ": " << r.bytes;
    }
  }
  // The admitted ones are served like any other.
  open.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(open.back()->read(1s).bytes.rfind("HTTP/1.1 200", 0), 0u);
  // A place given back is a place free.
  open.erase(open.begin());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(served(srv.port(), "127.0.0.2"));
}

// The flood that took every descriptor: hundreds of idle connections
// from one host, with the default bounds. The host keeps its share, and
// another host is served at once.
TEST(Connections, IdleFloodFromOneHostLeavesOthersServed) {
  web::Router router = ping_router();
  web::ServerOptions o;
  testkit::TestServer srv(router, o);
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<Peer>(srv.port(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  std::size_t still_open = 0;
  for (const auto& p : flood)
    if (!p->read(5ms).closed) ++still_open;
  EXPECT_EQ(still_open, o.max_connections_per_address);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(served(srv.port(), "127.0.0.1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A header must be whole within its deadline from the connection's start
// (or, on a kept-alive connection, from its first byte), however it is
// sent; waiting between requests is the idle timeout's.
TEST(Connections, HeaderDeadline) {
  web::Router router = ping_router();
  web::ServerOptions o;
  o.header_timeout = 400ms;
  testkit::TestServer srv(router, o);
  const std::string full = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string half = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    bool after_a_request;  // a kept-alive connection that was served once
    std::string first;     // sent at once
    bool trickle;          // then one more header line every 100 ms
    bool closed;           // within 1.5 s
  } cases[] = {
      {"nothing at all", false, "", false, true},
      {"half a header", false, half, false, true},
      {"a header line every 100 ms", false, half, true, true},
      {"kept alive and silent", true, "", false, false},
      {"kept alive, then half a header", true, half, false, true},
  };
  for (const auto& k : cases) {
    Peer p(srv.port(), "127.0.0.1");
    ASSERT_TRUE(p.connected()) << k.name;
    if (k.after_a_request) {
      p.send(full);
      ASSERT_EQ(p.read(300ms).bytes.rfind("HTTP/1.1 200", 0), 0u) << k.name;
      std::this_thread::sleep_for(2 * o.header_timeout);
    }
    auto t0 = std::chrono::steady_clock::now();
    p.send(k.first);
    std::atomic<bool> stop_trickle{false};
    std::thread trickler([&] {
      for (int i = 0; k.trickle && i < 20 && !stop_trickle; ++i) {
        std::this_thread::sleep_for(100ms);
        p.send("X-Filler-" + std::to_string(i) + ": a\r\n");
      }
    });
    Peer::Read r = p.read(1500ms);
    auto took = std::chrono::steady_clock::now() - t0;
    stop_trickle = true;
    trickler.join();
    EXPECT_EQ(r.closed, k.closed) << k.name;
    EXPECT_TRUE(r.bytes.empty()) << k.name << ": " << r.bytes;
    if (k.closed) {
      EXPECT_GE(took, o.header_timeout - 50ms) << k.name;
    } else {
      p.send(full);  // still there, and served
      EXPECT_EQ(p.read(300ms).bytes.rfind("HTTP/1.1 200", 0), 0u) << k.name;
    }
  }
}

namespace {

// Lowers this process's soft limit on open files and takes every
// descriptor under it; gives them all back when it goes.
class DescriptorDrought {
 public:
  DescriptorDrought() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken_.push_back(fd);
    error_ = errno;
  }
  ~DescriptorDrought() { end(); }
  int error() const { return error_; }
  void end() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  int error_ = 0;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// With no descriptor left the connections wait in the backlog: the accept
// loop waits too (it used to retry at once, a thread at full speed), says
// so once, and takes them as soon as descriptors are free again.
TEST(Connections, AcceptWaitsWhileDescriptorsRunOut) {
  web::Router router = ping_router();
  web::ServerOptions o;
  std::mutex log_mutex;
  std::vector<std::string> log;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log.emplace_back(line);
  };
  o.access_log = false;
  testkit::TestServer srv(router, o);
  // Sockets made beforehand: connecting needs no new descriptor.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(srv.port());
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);

  DescriptorDrought drought;
  ASSERT_EQ(drought.error(), EMFILE);
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(1500ms);
  double spent = cpu_seconds() - cpu0;
  drought.end();

  EXPECT_LT(spent, 0.3) << "CPU seconds spent while descriptors ran out";
  for (int fd : clients) {
    const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[64] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
    ::close(fd);
  }
  std::lock_guard lock(log_mutex);
  std::size_t notes = 0;
  for (const auto& line : log)
    if (line.find("accept") != std::string::npos) ++notes;
  EXPECT_EQ(notes, 1u);
}
