#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/network_connection.h"

using novatrio::LogLevel;
using platform::Json;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP server answering each connection's request with canned
// bytes; a handler giving nothing keeps the client waiting.
class Stub {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& target)>;

  explicit Stub(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Stub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  bool wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }
  void run() {
    while (wait(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos && wait(c)) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp = req.find(' ');
      const std::string target = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
      }
      if (auto answer = handler_(target)) {
        ::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
      } else {
        while (wait(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

std::string http(const std::string& status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra +
         "\r\n" + body;
}

struct Recorder {
  std::vector<std::pair<LogLevel, std::string>> lines;
  novatrio::NetworkLog sink() {
    return [this](LogLevel l, const std::string& t) { lines.emplace_back(l, t); };
  }
};

std::string body_for(const std::string& url) { return Json{{"url", url}}.dump(); }

Json failed(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// A port where nothing listens: bound, never listening.
struct DeadPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unsigned short port = 0;
  DeadPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd); }
};

}  // namespace

TEST(NetworkConnectionTest, AServerThatAnswersGivesItsVersionDocument) {
  const std::string doc = R"({"version": "1.4.0", "name": "Studio Città"})";
  Stub srv([&](const std::string& target) {
    return target == "/api/v1/version" ? http("200 OK", doc, "Content-Type: application/json\r\n") : http("404 Not Found", "");
  });
  for (const std::string& typed : {srv.url(), srv.url() + "/"}) {
    Recorder log;
    const auto r = novatrio::network_test_reply(body_for(typed), log.sink());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (Json{{"success", true}, {"server_info", Json::parse(doc)}})) << typed;
    EXPECT_EQ(log.lines, (decltype(log.lines){{LogLevel::info, "Test connessione a " + typed},
                                              {LogLevel::info, "✅ Connessione riuscita: " + Json::parse(doc).dump()}}));
  }
  EXPECT_EQ(srv.targets(), (std::vector<std::string>{"/api/v1/version", "/api/v1/version"}));
}

TEST(NetworkConnectionTest, EachWayOfFailingHasItsText) {
  Stub srv([](const std::string& target) -> std::optional<std::string> {
    if (target.starts_with("/404")) return http("404 Not Found", "{\"detail\": \"Not Found\"}");
    if (target.starts_with("/500")) return http("500 Internal Server Error", "boom");
    if (target.starts_with("/slow")) return std::nullopt;
    if (target.starts_with("/text")) return http("200 OK", "<html>ciao</html>");
    if (target.starts_with("/deep")) return http("200 OK", std::string(200, '[') + std::string(200, ']'));
    if (target.starts_with("/huge")) return http("200 OK", "\"" + std::string(100000, 'x') + "\"");
    return http("204 No Content", "");
  });
  DeadPort dead;
  struct Case {
    std::string url;
    Json reply;
    bool logged;  // an "Errore test connessione" line
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(dead.port), failed(novatrio::kConnectionRefusedText), false},
      {srv.url() + "/404", failed("Errore HTTP 404"), false},
      {srv.url() + "/500", failed("Errore HTTP 500"), false},
      {srv.url() + "/slow", failed(novatrio::kConnectionTimeoutText), false},
      {srv.url() + "/text", failed("Risposta non valida dal server: il contenuto non è JSON"), true},
      {srv.url() + "/deep", failed("Risposta non valida dal server: il contenuto non è JSON"), true},
      {srv.url() + "/huge", failed("Risposta del server troppo grande"), true},
      {srv.url() + "/empty", failed("Risposta non valida dal server: il contenuto non è JSON"), true},
  };
  for (const auto& c : cases) {
    Recorder log;
    const auto start = std::chrono::steady_clock::now();
    const auto r = novatrio::network_test_reply(body_for(c.url), log.sink(), 600ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.url;
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, c.reply) << c.url;
    const bool logged = log.lines.back().second == "Errore test connessione: " + c.reply["error"].get<std::string>();
    EXPECT_EQ(logged, c.logged) << c.url;
  }
}

TEST(NetworkConnectionTest, ASlowServerIsGivenUpAfterFiveSeconds) {
  Stub srv([](const std::string&) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  const auto r = novatrio::network_test_reply(body_for(srv.url()), Recorder().sink());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.body, failed(novatrio::kConnectionTimeoutText));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6s);
}

TEST(NetworkConnectionTest, RedirectsAreFollowedOnlyWithinTheSameServer) {
  Stub other([](const std::string&) { return http("200 OK", "{\"version\": \"altro\"}"); });
  Stub srv([&](const std::string& target) {
    if (target == "/api/v1/version") return http("301 Moved Permanently", "", "Location: /v2/version\r\n");
    if (target == "/v2/version") return http("200 OK", "{\"version\": \"2\"}");
    if (target == "/away/api/v1/version") return http("302 Found", "", "Location: " + other.url() + "/api/v1/version\r\n");
    if (target == "/loop/api/v1/version") return http("302 Found", "", "Location: /loop/api/v1/version\r\n");
    return http("404 Not Found", "");
  });
  EXPECT_EQ(novatrio::network_test_reply(body_for(srv.url()), Recorder().sink()).body,
            (Json{{"success", true}, {"server_info", {{"version", "2"}}}}));
  EXPECT_EQ(novatrio::network_test_reply(body_for(srv.url() + "/away"), Recorder().sink()).body, failed("Errore HTTP 302"));
  EXPECT_TRUE(other.targets().empty());
  EXPECT_EQ(novatrio::network_test_reply(body_for(srv.url() + "/loop"), Recorder().sink()).body, failed("Errore HTTP 302"));
}

TEST(NetworkConnectionTest, RequestsWithoutAUsableUrl) {
  Stub srv([](const std::string&) { return http("200 OK", "{}"); });
  const std::string port = srv.url().substr(srv.url().rfind(':'));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string scheme = "URL non valido: sono ammessi solo indirizzi http:// e https://";
  const std::vector<Case> cases = {
      {"{}", 400, "URL mancante"},
      {R"({"url": ""})", 400, "URL mancante"},
      {R"({"url": null})", 400, "URL mancante"},
      {R"({"altro": "http://127.0.0.1"})", 400, "URL mancante"},
      {"", 200, "Richiesta non valida: il contenuto non è JSON"},
      {"{url: x}", 200, "Richiesta non valida: il contenuto non è JSON"},
      {std::string(100, '[') + std::string(100, ']'), 200, "Richiesta non valida: il contenuto non è JSON"},
      {R"(["http://127.0.0.1"])", 200, "Richiesta non valida: atteso un oggetto JSON con il campo url"},
      {R"({"url": 5})", 200, "URL non valido: deve essere un testo"},
      {body_for("ftp://127.0.0.1" + port), 200, scheme},
      {body_for("file:///etc/hostname"), 200, scheme},
      {body_for("gopher://127.0.0.1" + port), 200, scheme},
      {body_for("127.0.0.1" + port), 200, scheme},
      {body_for("http://"), 200, "URL non valido"},
      {body_for("http://127.0.0.1" + port + "/a b"), 200, "URL non valido: contiene spazi o caratteri di controllo"},
      {body_for("http://127.0.0.1" + port + "/\r\nX-Evil: 1"), 200, "URL non valido: contiene spazi o caratteri di controllo"},
      {body_for("http://127.0.0.1" + port + "/" + std::string(3000, 'a')), 200, "URL troppo lungo"},
  };
  for (const auto& c : cases) {
    Recorder log;
    const auto r = novatrio::network_test_reply(c.body, log.sink());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, failed(c.error)) << c.body;
    if (c.status == 200) {
      ASSERT_FALSE(log.lines.empty()) << c.body;
      EXPECT_EQ(log.lines.back(), std::make_pair(LogLevel::error, "Errore test connessione: " + c.error)) << c.body;
    }
  }
  // None of them reached the server.
  EXPECT_TRUE(srv.targets().empty());
}
