/*
 * Exercises the HTTP client over real sockets against a small server that runs on a thread of the
 * test process. A test gives StubServer a handler, calls the client with the server's url, and
 * then checks both the parsed result and the raw request that the server recorded. Requests are
 * stored before they are answered, so a client call that returned an answer finds its own request
 * in the list. The failure tests use a port that refuses connections, or a handler that never
 * answers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net/http_client.h"

namespace net = platform::net;
using namespace std::chrono_literals;

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests do not
// collide on a fixed number. The socket is bound but not listening, and the caller has to close
// it.
int loopback_socket(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback server speaking just enough HTTP/1.1 to answer with canned
// bytes, one request per connection. A handler returning nullopt keeps the
// client waiting until the server is destroyed.
class StubServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  // The port is known and the socket listens before the thread starts, so a client may connect as
  // soon as the constructor returns, even if accept has not run yet.
  explicit StubServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = loopback_socket(port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~StubServer() {
    // The order matters: the flag ends the waiting loops, join waits until the thread is done with
    // the sockets, and only then is the listening one closed. A thread that was still running
    // could otherwise poll a descriptor already given to something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, because the server thread may add to the list at any time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits in slices of 20 ms so that a stop request is noticed soon even when no data arrives.
  // False means the server is shutting down, not that a time limit ran out.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // A request may arrive in several pieces, so the length to wait for is unknown until the blank
  // line is seen. If the headers end at offset 96 and announce 5 bytes of body, wanted becomes 96
  // + 4 + 5 = 105. When the client closes early or the server stops, what came so far is returned.
  std::string read_request(int fd) {
    std::string data;
    char buf[4096];
    size_t wanted = std::string::npos;
    while (data.size() < wanted && readable(fd)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t length = 0;
        auto cl = data.find("Content-Length: ");
        // The name must lie before the blank line, so the same words inside a body are ignored.
        // The 16 is the length of the name with its colon and space.
        if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
        wanted = end + 4 + length;
      }
    }
    return data;
  }

  // Serves one connection at a time and closes it after a single exchange.
  void run() {
    while (readable(fd_)) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request = read_request(conn);
      {
        std::lock_guard lock(mutex_);
        // Stored before the answer goes out; otherwise a test could ask for the requests before
        // its own was in the list.
        requests_.push_back(request);
      }
      if (auto answer = handler_(request)) {
        ::send(conn, answer->data(), answer->size(), MSG_NOSIGNAL);
      } else {
        char buf[256];
        // Holds the connection open and discards input until the client hangs up, which makes recv
        // return 0, or the server stops.
        while (readable(conn) && ::recv(conn, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(conn);
    }
  }

  Handler handler_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // Atomic because the destructor sets it on the test's thread while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Each line in extra must bring its own line ending, because the blank line that ends the headers
// follows directly. The length is counted in bytes, and closing is announced since the server
// takes one request per connection.
std::string response(const std::string& status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Cuts out the text between the first two spaces: in "GET /hop/3 HTTP/1.1" they are at 3 and 10,
// which leaves the 6 characters of /hop/3.
std::string target_of(const std::string& request) {
  auto sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

}  // namespace

TEST(HttpGet, ReturnsStatusBodyAndHeaders) {
  // The length is given because the body contains a zero byte, where a plain literal would end.
  const std::string body("ciao\0mondo", 10);
  StubServer srv([&](const std::string&) {
    // The second header continues on an indented line; the client has to join the two parts with a
    // single space.
    return response("201 Created", body, "X-Uno: 1\r\nX-Folded: a\r\n  b\r\nSet-Cookie: s=1\r\n");
  });
  auto r = net::http_get(srv.url("/v?x=1"), 2s, {{"X-Token", "abc"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("X-UNO"), "1");
  EXPECT_EQ(r.header("x-folded"), "a b");
  EXPECT_EQ(r.header("absent"), std::nullopt);
  // Names come back in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> tail(r.headers.end() - 3, r.headers.end());
  EXPECT_EQ(tail, (net::HeaderList{{"x-uno", "1"}, {"x-folded", "a b"}, {"set-cookie", "s=1"}}));
  auto req = srv.requests().at(0);
  EXPECT_TRUE(req.starts_with("GET /v?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nX-Token: abc\r\n"), std::string::npos) << req;
}

// An HTTP error status is returned with its body like any other; the exception is kept for
// exchanges that fail to produce a usable answer.
TEST(HttpGet, ErrorStatusIsAnAnswerNotAFailure) {
  StubServer srv([](const std::string&) { return response("500 Internal Server Error", "boom"); });
  auto r = net::http_get(srv.url("/"), 2s);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom");
}

TEST(HttpGet, FollowsAFewRedirectsOnly) {
  // /hop/N sends the client to /hop/N-1; /hop/0 answers.
  StubServer srv([](const std::string& req) {
    auto target = target_of(req);
    // Drops the five characters of "/hop/" and leaves the number.
    int n = std::stoi(target.substr(5));
    if (n == 0) return response("200 OK", "arrivato", "X-Final: yes\r\n");
    return response("302 Found", "", "X-Hop: " + std::to_string(n) + "\r\nLocation: /hop/" + std::to_string(n - 1) + "\r\n");
  });
  auto r = net::http_get(srv.url("/hop/3"), 2s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrivato");
  // Only the final response's headers are kept.
  EXPECT_EQ(r.header("x-final"), "yes");
  EXPECT_EQ(r.header("x-hop"), std::nullopt);
  // Three redirects are followed above, and a fourth is an error, not a result with status 302.
  EXPECT_THROW(net::http_get(srv.url("/hop/4"), 2s), net::HttpClientError);
}

TEST(HttpGet, ConnectionRefusedThrowsWithReason) {
  unsigned short port = 0;
  // Keeping the descriptor open until after the call reserves the port, so no other process can
  // start listening on it meanwhile.
  int fd = loopback_socket(port);  // bound but not listening: connections are refused
  try {
    net::http_get("http://127.0.0.1:" + std::to_string(port) + "/", 2s);
    ADD_FAILURE() << "no exception";
  } catch (const net::HttpClientError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_FALSE(e.timed_out());
  }
  ::close(fd);
}

TEST(HttpGet, TimeoutBoundsTheWholeExchange) {
  // The server accepts and reads the request but stays silent, so a limit on connecting alone
  // would not end the call.
  StubServer srv([](const std::string&) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  try {
    net::http_get(srv.url("/"), 300ms);
    ADD_FAILURE() << "no exception";
  } catch (const net::HttpClientError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited and did not fail early; it sits a little
  // under 300 ms to allow for timer differences. The upper one leaves room for a busy machine.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST(HttpGet, RefusesOtherSchemesAndBadAddresses) {
  // Covers schemes the client must not open, an IPv6 host without its closing bracket, and an
  // empty address.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "http://[::1", ""}) {
    EXPECT_THROW(net::http_get(url, 1s), net::HttpClientError) << url;
  }
}

TEST(HttpGet, RejectsHeaderInjection) {
  // A line break in a value would start a header of its own, and a colon in a name would shift
  // where the value begins. Both are the caller's mistake, so they raise invalid_argument and not
  // the client's error for failed exchanges.
  EXPECT_THROW(net::http_get("http://127.0.0.1:1/", 1s, {{"X-A", "1\r\nX-Evil: 1"}}), std::invalid_argument);
  EXPECT_THROW(net::http_get("http://127.0.0.1:1/", 1s, {{"X-A: b", "1"}}), std::invalid_argument);
}

TEST(HttpGet, LoopbackBypassesAConfiguredProxy) {
  StubServer srv([](const std::string&) { return response("200 OK", "diretto"); });
  unsigned short dead = 0;
  // A port that refuses connections serves as the proxy, so a client that used it would fail
  // instead of reaching the server.
  int fd = loopback_socket(dead);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  std::optional<net::HttpResult> r;
  // The exception is caught here so that the variables below are always removed; they belong to
  // the whole process and would affect later tests.
  EXPECT_NO_THROW(r = net::http_get(srv.url("/"), 2s));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "diretto");
}

TEST(HttpPost, SendsBodyAndContentType) {
  StubServer srv([](const std::string&) { return response("200 OK", "{\"ok\":true}"); });
  const std::string body = R"({"nome":"Società"})";
  auto r = net::http_post(srv.url("/invia"), body, "application/json", 2s, {{"X-Token", "t"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  auto req = srv.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /invia HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nX-Token: t\r\n"), std::string::npos) << req;
  // The server sends no interim reply, so a client that asked for one before the body would be
  // left waiting.
  EXPECT_EQ(req.find("Expect:"), std::string::npos) << req;
  // The body must follow the blank line byte for byte, which also rules out chunked framing.
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + body)) << req;
}

TEST(HttpRequest, SendsTheMethodWithOrWithoutABody) {
  StubServer srv([](const std::string&) { return response("200 OK", "ok"); });
  struct Case {
    const char* method;
    std::string body, type;
    const char* line;
    bool has_body;
  } cases[] = {
      {"PUT", R"({"a":1})", "application/json", "PUT /r HTTP/1.1\r\n", true},
      {"PATCH", "x=1", "application/x-www-form-urlencoded", "PATCH /r HTTP/1.1\r\n", true},
      {"DELETE", "", "", "DELETE /r HTTP/1.1\r\n", false},
      {"POST", "", "", "POST /r HTTP/1.1\r\n", false},
      {"GET", "", "", "GET /r HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) {
    auto r = net::http_request(c.method, srv.url("/r"), c.body, c.type, 2s, {{"Authorization", "Bearer t"}});
    EXPECT_EQ(r.status, 200) << c.method;
    // One server handles all the cases, so the last stored request is the one just sent.
    auto req = srv.requests().back();
    EXPECT_TRUE(req.starts_with(c.line)) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << req;
    if (c.has_body) {
      EXPECT_NE(req.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << req;
      EXPECT_TRUE(req.ends_with("\r\n\r\n" + c.body)) << req;
    } else {
      // Without a body no content type may be sent, not even a default one for POST.
      EXPECT_EQ(req.find("Content-Type:"), std::string::npos) << req;
    }
  }
  // The methods are a fixed set; one outside it is refused as a bad argument.
  EXPECT_THROW(net::http_request("TRACE", srv.url("/r"), "", "", 1s), std::invalid_argument);
}

TEST(HttpRequest, BoundsTheBodyAndDoesNotFollowRedirects) {
  StubServer srv([](const std::string& req) {
    if (target_of(req) == "/big") return response("200 OK", std::string(5000, 'x'));
    return response("307 Temporary Redirect", "", "Location: /big\r\n");
  });
  // The limit is inclusive: 5000 bytes pass with a limit of 5000 and fail with 4999.
  EXPECT_EQ(net::http_request("GET", srv.url("/big"), "", "", 2s, {}, 5000).body.size(), 5000u);
  EXPECT_THROW(net::http_request("GET", srv.url("/big"), "", "", 2s, {}, 4999), net::HttpClientError);
  auto r = net::http_request("DELETE", srv.url("/moved"), "", "", 2s);
  EXPECT_EQ(r.status, 307);
  // Two requests for /big and one for /moved. A fourth would mean that the redirect had been
  // followed.
  EXPECT_EQ(srv.requests().size(), 3u);
}
