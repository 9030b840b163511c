#include "app/network/network_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

const char* const kVersionDocument =
    R"({"version": "0.20.0", "app": "Novatrio", "api_version": "v1", "status": "online"})";

std::string version_answer(const std::string& doc) { return http("200 OK", doc, "Content-Type: application/json\r\n"); }

TEST(NetworkConnectionTest, AServerThatAnswersGivesOnlyTheFieldsOfItsVersion) {
  struct Case {
    const char* what;
    std::string doc;
    Json info;
  };
  const Json full = Json::parse(kVersionDocument);
  const std::vector<Case> cases = {
      {"the version document", kVersionDocument, full},
      {"with more members", R"({"version": "0.20.0", "app": "Novatrio", "api_version": "v1", "status": "online",
          "users": [{"email": "a@b.it"}], "secret": "x"})",
       full},
      {"only version and app", R"({"app": "Novatrio", "version": "1.0"})", {{"version", "1.0"}, {"app", "Novatrio"}}},
      {"fields that are not short texts",
       R"({"app": "Novatrio", "version": "1.0", "status": {"a": 1}, "api_version": ")" + std::string(200, 'v') +
           R"("})",
       {{"version", "1.0"}, {"app", "Novatrio"}}},
  };
  for (const auto& c : cases) {
    Stub srv([&](const std::string& target) {
      return target == "/api/v1/version" ? version_answer(c.doc) : http("404 Not Found", "");
    });
    for (const std::string& typed : {srv.url(), srv.url() + "/"}) {
      Recorder log;
      const auto r = novatrio::network_test_reply(body_for(typed), log.sink());
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body, (Json{{"success", true}, {"server_info", c.info}})) << c.what << " " << typed;
      EXPECT_EQ(log.lines, (decltype(log.lines){{LogLevel::info, "Test connessione a " + typed},
                                                {LogLevel::info, "✅ Connessione riuscita: " + c.info.dump()}}));
    }
    EXPECT_EQ(srv.targets(), (std::vector<std::string>{"/api/v1/version", "/api/v1/version"})) << c.what;
  }
}

TEST(NetworkConnectionTest, EveryFailureOnceARequestWentOutHasTheSameText) {
  Stub other([](const std::string&) { return version_answer(kVersionDocument); });
  struct Answer {
    const char* what;
    std::optional<std::string> raw;  // nothing: the server never answers
  };
  const std::vector<Answer> answers = {
      {"404", http("404 Not Found", "{\"detail\": \"Not Found\"}")},
      {"500", http("500 Internal Server Error", "boom")},
      {"401 with a version document", http("401 Unauthorized", kVersionDocument)},
      {"silent", std::nullopt},
      {"not JSON", http("200 OK", "<html>ciao</html>")},
      {"deep", http("200 OK", std::string(200, '[') + std::string(200, ']'))},
      {"huge", http("200 OK", "\"" + std::string(100000, 'x') + "\"")},
      {"empty", http("204 No Content", "")},
      {"another program's JSON", http("200 OK", R"({"version": "2.4", "name": "router"})")},
      {"another app", http("200 OK", R"({"version": "1.0", "app": "Altro"})")},
      {"a version that is not a text", http("200 OK", R"({"version": 20, "app": "Novatrio"})")},
      {"an array", http("200 OK", "[\"Novatrio\"]")},
      {"redirect on the same server", http("301 Moved Permanently", "", "Location: /v2/version\r\n")},
      {"redirect elsewhere", http("302 Found", "", "Location: " + other.url() + "/api/v1/version\r\n")},
  };
  DeadPort dead;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(dead.port)}};
  std::vector<std::unique_ptr<Stub>> servers;
  for (const auto& a : answers) {
    servers.push_back(std::make_unique<Stub>([raw = a.raw](const std::string&) { return raw; }));
    cases.emplace_back(a.what, servers.back()->url());
  }
  std::vector<std::string> reasons;
  for (const auto& [what, url] : cases) {
    Recorder log;
    const auto start = std::chrono::steady_clock::now();
    const auto r = novatrio::network_test_reply(body_for(url), log.sink(), 600ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << what;
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.body, failed(novatrio::kServerUnreachableText)) << what;
    // The reason is for whoever reads the server's log.
    ASSERT_EQ(log.lines.size(), 2u) << what;
    EXPECT_EQ(log.lines[1].first, LogLevel::error) << what;
    const std::string prefix = "Errore test connessione a " + url + ": ";
    ASSERT_TRUE(log.lines[1].second.starts_with(prefix)) << log.lines[1].second;
    reasons.push_back(log.lines[1].second.substr(prefix.size()));
  }
  // Refused, silent and an HTTP status are told apart there.
  EXPECT_NE(reasons[0], reasons[1]);
  EXPECT_NE(reasons[0], reasons[4]);
  EXPECT_NE(reasons[1], reasons[4]);
  // No redirect was followed.
  EXPECT_TRUE(other.targets().empty());
  for (const auto& srv : servers) EXPECT_EQ(srv->targets(), std::vector<std::string>{"/api/v1/version"});
}

TEST(NetworkConnectionTest, ASlowServerIsGivenUpAfterFiveSeconds) {
  Stub srv([](const std::string&) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  const auto r = novatrio::network_test_reply(body_for(srv.url()), Recorder().sink());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.body, failed(novatrio::kServerUnreachableText));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6s);
}

TEST(NetworkConnectionTest, RequestsWithoutAUsableUrl) {
  Stub srv([](const std::string&) { return version_answer(kVersionDocument); });
  const std::string port = srv.url().substr(srv.url().rfind(':'));
  const std::string base = "http://127.0.0.1" + port;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string scheme = "URL non valido: sono ammessi solo indirizzi http:// e https://";
  const std::string only = novatrio::kServerAddressOnlyText;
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
      // Other schemes.
      {body_for("ftp://127.0.0.1" + port), 200, scheme},
      {body_for("file:///etc/hostname"), 200, scheme},
      {body_for("gopher://127.0.0.1" + port), 200, scheme},
      {body_for("dict://127.0.0.1" + port), 200, scheme},
      {body_for("ws://127.0.0.1" + port), 200, scheme},
      {body_for("javascript:alert(1)"), 200, scheme},
      {body_for("127.0.0.1" + port), 200, scheme},
      // More than a scheme, host and port.
      {body_for(base + "/internal?x="), 200, only},
      {body_for(base + "/api/v1/version"), 200, only},
      {body_for(base + "//"), 200, only},
      {body_for(base + "?x=1"), 200, only},
      {body_for(base + "/?x=1"), 200, only},
      {body_for(base + "#frammento"), 200, only},
      {body_for(base + "\\internal"), 200, only},
      {body_for("http://utente@127.0.0.1" + port), 200, only},
      {body_for("http://utente:segreto@127.0.0.1" + port), 200, only},
      {body_for("http://127.0.0.1" + port + "@altro.example"), 200, only},
      // Hosts and ports that cannot be read one way only.
      {body_for("http://"), 200, "URL non valido"},
      {body_for("http://:8000"), 200, "URL non valido"},
      {body_for("http://127.0.0.1:"), 200, "URL non valido"},
      {body_for("http://127.0.0.1:0"), 200, "URL non valido"},
      {body_for("http://127.0.0.1:65536"), 200, "URL non valido"},
      {body_for("http://127.0.0.1:80:81"), 200, "URL non valido"},
      {body_for("http://127.0.0.1:ottanta"), 200, "URL non valido"},
      {body_for("http://127.0.0.1%2f:8000"), 200, "URL non valido"},
      {body_for("http://[::1"), 200, "URL non valido"},
      {body_for("http://[::1]x"), 200, "URL non valido"},
      {body_for("http://[fe80::1%25eth0]:8000"), 200, "URL non valido"},
      {body_for(base + "/a b"), 200, "URL non valido: contiene spazi o caratteri di controllo"},
      {body_for(base + "/\r\nX-Evil: 1"), 200, "URL non valido: contiene spazi o caratteri di controllo"},
      {body_for(base + "/" + std::string(3000, 'a')), 200, "URL troppo lungo"},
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
  // The forms that are only a server's address do, at the version route.
  for (const std::string& typed : {base, base + "/", "HTTP://127.0.0.1" + port, "http://localhost" + port})
    EXPECT_EQ(novatrio::network_test_reply(body_for(typed), Recorder().sink()).body["success"], true) << typed;
  EXPECT_EQ(srv.targets(), std::vector<std::string>(4, "/api/v1/version"));
}
