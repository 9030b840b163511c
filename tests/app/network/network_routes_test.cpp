// The network settings page and its routes on the whole application: the
// save's checks and messages against the real app.yaml, the connection test
// against loopback peers. Discovery and announcing are left to
// network_live_test.cpp, inside a private network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/core/config/error.h"
#include "app/network/network_connection.h"
#include "app/network/network_settings.h"
#include "app_fixture.h"

using apptest::AppFixture;
using platform::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kStoredMode =
    "mode: client\nserver_url: http://192.168.1.5:8000\nserver_port: 8100\nserver_host: 10.0.0.1\n"
    "network:\n  local_ip_probe: 127.0.0.1\n";

// Starts the application on kStoredMode in client mode. yaml_text() gives the raw file for checks
// that nothing changed, while stored() parses the file again with a manager of its own, so it
// reports what reached the disk and not what the running application holds.
struct NetworkApp : AppFixture {
  NetworkApp() : AppFixture(kStoredMode) {}
  fs::path yaml() const { return tmp.path() / "home" / "config" / "app.yaml"; }
  std::string yaml_text() const { return testkit::read_file(yaml()); }
  novatrio::config::NovatrioConfig stored() const { return novatrio::config::ConfigManager(yaml()).load(); }
};

// Takes the expected wording from the setter itself, so the route tests check that its message is
// passed on without repeating it. An accepted port yields "accepted", which would then turn up in
// the expected text and fail the comparison.
std::string rejected_port(std::int64_t port) {
  try {
    novatrio::config::NovatrioConfig().set_server_port(port);
  } catch (const novatrio::config::ConfigError& e) {
    return e.what();
  }
  return "accepted";
}

// A loopback TCP socket: listening (the kernel completes the handshake but
// nobody ever answers) or only bound (nothing listens: refused).
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unsigned short port = 0;
  explicit LoopbackSocket(bool listening) {
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one.
    // getsockname then reads it back, which has to come after bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without this call the port stays reserved by the bind, so nothing else can start listening
    // there, and a connection to it is refused at once.
    if (listening) ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing gives the port back to the system, so the object must live until the last request to
  // its url() is done.
  ~LoopbackSocket() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The connection test's failure reply. It is compared as a whole, so an extra field fails the test
// as much as a wrong message does.
Json failed(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

}  // namespace

TEST(NetworkPage, ShowsTheModeItsAddressesAndTheLocalAddress) {
  NetworkApp f;
  auto c = f.signed_in();
  auto r = c.get("/settings/network");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* shown :
       {"id=\"current-mode\" data-mode=\"client\">Client</span>", "<code class=\"app-code\" id=\"local-ip\">127.0.0.1</code>",
        "http://192.168.1.5:8000", "10.0.0.1:8100", "value=\"client\" id=\"mode-client\" checked",
        "value=\"standalone\" id=\"mode-standalone\">", "value=\"server\" id=\"mode-server\">", "Cerca server",
        "Prova connessione", "/static/js/settings_network.js", "aria-current=\"page\" href=\"/settings/network\""})
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
  // Nothing is saved in this test: the confirmation depends on the success parameter alone, which
  // the save's redirect adds.
  EXPECT_EQ(r.body.find("Configurazione di rete salvata."), std::string::npos);
  EXPECT_NE(c.get("/settings/network?success=1").body.find("Configurazione di rete salvata."), std::string::npos);
}

TEST(NetworkPage, SignInComesFirst) {
  NetworkApp f;
  const std::string before = f.yaml_text();
  // If the guard ever let the connection test through, it would meet a refused connection at once
  // and not a real server.
  LoopbackSocket dead(false);
  auto c = f.client();
  // Discovery is left out: it would multicast if the guard ever let it through.
  const std::vector<testkit::Reply> replies = {
      c.get("/settings/network"),
      c.post_form("/settings/network/save", {{"mode", "server"}}),
      c.post_json("/settings/network/test", {{"url", dead.url()}}),
  };
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/login");
  }
  // The form sent above asks for server mode while client is stored, so a save that ran before the
  // redirect to the login would show here.
  EXPECT_EQ(f.yaml_text(), before);
}

TEST(NetworkPage, SettingsThatCannotBeLoadedAreAServerError) {
  NetworkApp f;
  // Signing in comes before the file is spoilt, so the settings page is the request that meets the
  // bad port.
  auto c = f.signed_in();
  std::string text = f.yaml_text();
  // 17 is the length of "server_port: 8100": 13 characters up to the value and 4 digits. The rest
  // of the file stays as it was, so the port is the only fault.
  text.replace(text.find("server_port: 8100"), 17, "server_port: 80");
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the page is asked for.
  std::ofstream(f.yaml()) << text;
  auto r = c.get("/settings/network");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), (Json{{"detail", "Errore caricamento configurazione: " + rejected_port(80)}}));
}

TEST(NetworkSave, RefusedFormsLeaveTheFileUnchanged) {
  struct Case {
    testkit::Fields form;
    int status;
    Json detail;  // null: only the status is checked
  };
  // A refused mode, url or host gives 400, a port that the configuration's setter rejects gives
  // 500 with its message, and a missing mode or a port that is no number gives 422. 65536 is one
  // above the largest TCP port.
  const std::vector<Case> cases = {
      {{{"mode", "client"}}, 400, "URL server obbligatorio in modalità client"},
      {{{"mode", "client"}, {"server_url", "   "}}, 400, "URL server obbligatorio in modalità client"},
      {{{"mode", "server"}, {"server_port", "80"}}, 500, "Errore salvataggio configurazione: " + rejected_port(80)},
      {{{"mode", "server"}, {"server_port", "65536"}}, 500, "Errore salvataggio configurazione: " + rejected_port(65536)},
      {{{"mode", "cluster"}}, 400, "Modalità 'cluster' non valida"},
      {{{"mode", "client"}, {"server_url", "http://a b:8000"}}, 400,
       "URL server non valido: al massimo 2048 caratteri, senza spazi né caratteri di controllo"},
      {{{"mode", "client"}, {"server_url", "http://" + std::string(2100, 'a')}}, 400,
       "URL server non valido: al massimo 2048 caratteri, senza spazi né caratteri di controllo"},
      {{{"mode", "server"}, {"server_host", "10.0.0.9\nmode: client"}}, 400,
       "Host server non valido: al massimo 253 caratteri, senza spazi né caratteri di controllo"},
      {{{"server_url", "http://192.168.1.9:8000"}}, 422, nullptr},
      {{{"mode", "server"}, {"server_port", "ottanta"}}, 422, nullptr},
  };
  // One application serves all the cases. This works because each refusal must leave the file as
  // it was, so every case starts from the same stored client mode.
  NetworkApp f;
  auto c = f.signed_in();
  const std::string before = f.yaml_text();
  for (const auto& k : cases) {
    const std::string what = k.form.front().first + "=" + k.form.front().second + " -> " + std::to_string(k.status);
    auto r = c.post_form("/settings/network/save", k.form);
    EXPECT_EQ(r.status, k.status) << what << ": " << r.body;
    if (!k.detail.is_null()) {
      EXPECT_EQ(r.json(), (Json{{"detail", k.detail}})) << what;
    }
    EXPECT_EQ(f.yaml_text(), before) << what;
    // The file alone is not enough: the page must still show client mode too, so a refused form
    // has not changed the settings in use.
    EXPECT_NE(c.get("/settings/network").body.find("data-mode=\"client\""), std::string::npos) << what;
  }
}

TEST(NetworkSave, AFormOfAnotherSiteIsRefused) {
  NetworkApp f;
  auto c = f.signed_in();
  const std::string before = f.yaml_text();
  // The session is signed in and the mode is a valid one, which leaves the foreign Origin header
  // as the reason for the 403.
  auto r = c.request("POST", "/settings/network/save", "mode=standalone", "application/x-www-form-urlencoded",
                     {{"Origin", "http://altro.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(f.yaml_text(), before);
}

TEST(NetworkSave, EachModeChangesOnlyItsOwnAddresses) {
  struct Case {
    testkit::Fields form;
    std::string mode;
    std::optional<std::string> url;
    int port;
    std::string host;
  };
  const std::vector<Case> cases = {
      // Standalone keeps every stored address, whatever the form says.
      {{{"mode", "standalone"}, {"server_port", "9999"}, {"server_host", "1.1.1.1"}, {"server_url", "http://altro:1"}},
       "standalone", "http://192.168.1.5:8000", 8100, "10.0.0.1"},
      // Empty port and host take their defaults; the url survives.
      {{{"mode", "server"}, {"server_port", ""}, {"server_host", ""}, {"server_url", "http://altro:1"}},
       "server", "http://192.168.1.5:8000", 8000, "0.0.0.0"},
      {{{"mode", "server"}, {"server_port", " 9000 "}, {"server_host", " 192.168.1.20 "}}, "server",
       "http://192.168.1.5:8000", 9000, "192.168.1.20"},
      {{{"mode", "client"}, {"server_port", "9999"}, {"server_host", "1.1.1.1"}, {"server_url", " http://192.168.1.9:8000 "}},
       "client", "http://192.168.1.9:8000", 8100, "10.0.0.1"},
  };
  // A new application for each case, because a successful save rewrites the file and the next case
  // would no longer start from kStoredMode.
  for (const auto& k : cases) {
    NetworkApp f;
    auto c = f.signed_in();
    auto r = c.post_form("/settings/network/save", k.form);
    ASSERT_EQ(r.status, 303) << k.mode << ": " << r.body;
    EXPECT_EQ(r.header("location"), "/settings/network?success=1");
    const auto saved = f.stored();
    EXPECT_EQ(saved.mode(), k.mode);
    EXPECT_EQ(saved.server_url(), k.url) << k.mode;
    EXPECT_EQ(saved.server_port(), k.port) << k.mode;
    EXPECT_EQ(saved.server_host(), k.host) << k.mode;
    // The other sections stay, and the page shows the new mode at once.
    EXPECT_NE(f.yaml_text().find("session_secret_key: " + std::string(apptest::kSessionKey)), std::string::npos);
    EXPECT_NE(c.get("/settings/network").body.find("data-mode=\"" + k.mode + "\""), std::string::npos) << k.mode;
  }
}

TEST(NetworkAnnouncement, AnnouncesTheAddressOthersReach) {
  struct Case {
    std::string listen_host;
    std::string address;  // empty: the machine's own
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", ""}, {"127.0.0.1", ""}, {"127.1.2.3", ""}, {"192.168.1.20", "192.168.1.20"},
      {"::", ""},       {"server.lan", ""}, {"", ""},
  };
  for (const auto& k : cases) {
    const auto o = novatrio::announce_options({true, k.listen_host, 8123}, "1.2.3");
    EXPECT_EQ(o.address, k.address) << k.listen_host;
    EXPECT_EQ(o.port, 8123);
    EXPECT_EQ(o.version, "1.2.3");
    EXPECT_TRUE(o.computer_name.empty());
  }
}

TEST(NetworkTest, OutcomesOfTheConnectionTest) {
  platform::web::Router answering;
  answering.get("/api/v1/version", [](platform::web::Request&) {
    return platform::web::Response::json({{"version", "0.20.0"}, {"app", "Novatrio"}, {"api_version", "v1"}, {"status", "online"}});
  });
  testkit::TestServer version_server(answering);
  // With no routes this server answers 404, which the connection test reports with the same text
  // as a refused connection.
  platform::web::Router empty;
  testkit::TestServer missing_server(empty);
  LoopbackSocket dead(false);

  struct Case {
    const char* what;
    // Kept as raw text so that a case can send something that is not JSON.
    std::string body;
    int status;
    Json reply;
  };
  // Only a missing or empty url is a 400; the other failures are a 200 with success false. The
  // case with a path points at the server that does answer, so its refusal comes from the address
  // check and not from a failed connection. A lone final slash is accepted.
  const std::vector<Case> cases = {
      {"no url", Json::object().dump(), 400, failed("URL mancante")},
      {"an empty url", Json{{"url", ""}}.dump(), 400, failed("URL mancante")},
      {"not JSON", "url=http://x", 200, failed("Richiesta non valida: il contenuto non è JSON")},
      {"nothing listening", Json{{"url", dead.url()}}.dump(), 200, failed(novatrio::kServerUnreachableText)},
      {"a 404 server", Json{{"url", "http://127.0.0.1:" + std::to_string(missing_server.port())}}.dump(), 200,
       failed(novatrio::kServerUnreachableText)},
      {"a path", Json{{"url", "http://127.0.0.1:" + std::to_string(version_server.port()) + "/internal?x="}}.dump(),
       200, failed(novatrio::kServerAddressOnlyText)},
      {"another scheme", Json{{"url", "ftp://127.0.0.1:21"}}.dump(), 200,
       failed("URL non valido: sono ammessi solo indirizzi http:// e https://")},
      {"a server that answers", Json{{"url", "http://127.0.0.1:" + std::to_string(version_server.port()) + "/"}}.dump(),
       200,
       Json{
           {"success", true},
           {"server_info", {{"version", "0.20.0"}, {"app", "Novatrio"}, {"api_version", "v1"}, {"status", "online"}}}}},
  };
  NetworkApp f;
  auto c = f.signed_in();
  for (const auto& k : cases) {
    auto r = c.request("POST", "/settings/network/test", k.body, "application/json");
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(r.json(), k.reply) << k.what;
  }
}

TEST(NetworkTest, ASilentServerTimesOutAfterFiveSeconds) {
  // The handshake succeeds here, so the wait is for an answer that never comes and not for the
  // connection.
  LoopbackSocket silent(true);
  NetworkApp f;
  auto c = f.signed_in();
  const auto start = std::chrono::steady_clock::now();
  auto r = c.post_json("/settings/network/test", {{"url", silent.url()}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), failed(novatrio::kServerUnreachableText));
  // The error text is the same as for a refused connection, so the elapsed time is what proves a
  // timeout. The bounds allow 100 ms below five seconds and two seconds above.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}
