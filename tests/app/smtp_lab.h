#pragma once
// A real SMTP server on loopback for the delivery tests: Python's aiosmtpd,
// started once per test process, writing each message it receives as JSON.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/mail/email_service.h"
#include "platform/util/crypto.h"
#include "testkit.h"

extern char** environ;

namespace smtp_lab {

namespace fs = std::filesystem;
namespace es = novatrio::email_service;
using platform::Json;

inline constexpr char kServerScript[] = R"PY(
import asyncio, base64, email, email.policy, json, os, ssl, sys, threading, itertools, warnings
from aiosmtpd.smtp import SMTP, AuthResult

out_dir, cert_dir = sys.argv[1], sys.argv[2]
warnings.filterwarnings("ignore")
import logging
logging.disable(logging.CRITICAL)
counter = itertools.count()

def auth(server, session, envelope, mechanism, data):
    ok = data.login == b"mario" and data.password == b"Segreto-1"
    return AuthResult(success=ok, handled=False, auth_data=data.login if ok else None)

def leaves(msg):
    if msg.is_multipart():
        for p in msg.iter_parts():
            yield from leaves(p)
    else:
        yield msg

class Handler:
    def __init__(self, name):
        self.name = name

    async def handle_MAIL(self, server, session, envelope, address, options):
        if address.startswith("rifiuta"):
            return "550 5.7.1 Mittente non autorizzato"
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("rifiuta"):
            return "550 5.1.1 Destinatario sconosciuto"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(a.startswith("respingi") for a in envelope.rcpt_tos):
            return "554 5.6.0 Messaggio respinto"
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        parts = []
        for p in leaves(msg):
            parts.append({
                "type": p.get_content_type(),
                "charset": p.get_content_charset(),
                "cte": p.get("Content-Transfer-Encoding"),
                "disposition": p.get_content_disposition(),
                "filename": p.get_filename(),
                "payload": base64.b64encode(p.get_payload(decode=True) or b"").decode(),
            })
        record = {
            "server": self.name,
            "conn": id(session),
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
            "tls": server.transport.get_extra_info("sslcontext") is not None,
            "starttls": server._tls_protocol is not None,
            "content_type": msg.get_content_type(),
            "headers": [[k, v] for k, v in email.message_from_bytes(raw, policy=email.policy.compat32).items()],
            "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
            "from": [[a.display_name, a.addr_spec] for a in msg["From"].addresses] if msg["From"] else [],
            "parts": parts,
            "raw": base64.b64encode(raw).decode(),
        }
        n = next(counter)
        tmp = os.path.join(out_dir, f".{n}.tmp")
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(out_dir, f"msg-{n:04d}.json"))
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        open(os.path.join(out_dir, f"quit-{id(session)}"), "w").close()
        return "221 Bye"

def context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(cert_dir, name + ".pem"), os.path.join(cert_dir, name + ".key"))
    return ctx

async def main():
    loop = asyncio.get_running_loop()
    good, bad = context("good"), context("bad")
    setups = {
        "starttls": (None, dict(tls_context=good, authenticator=auth)),
        "ssl": (good, dict(authenticator=auth, auth_require_tls=False)),
        "plain": (None, dict(authenticator=auth, auth_require_tls=False)),
        "noauth": (None, dict()),
        "badcert": (bad, dict(authenticator=auth, auth_require_tls=False)),
    }
    ports = {}
    for name, (implicit, kw) in setups.items():
        h = Handler(name)
        srv = await loop.create_server(
            lambda h=h, kw=kw: SMTP(h, hostname="mail.test", ident="test-smtp", **kw),
            host="127.0.0.1", port=0, ssl=implicit)
        ports[name] = srv.sockets[0].getsockname()[1]
    # Takes the connection and never says a word.
    async def hold(reader, writer):
        await reader.read()
        writer.close()
    silent = await asyncio.start_server(hold, host="127.0.0.1", port=0)
    ports["silent"] = silent.sockets[0].getsockname()[1]
    with open(os.path.join(out_dir, ".ports.tmp"), "w") as f:
        json.dump(ports, f)
    os.rename(os.path.join(out_dir, ".ports.tmp"), os.path.join(out_dir, "ports.json"))
    await asyncio.Event().wait()

# Ends with the test process: its end of the pipe closing is our EOF.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
asyncio.run(main())
)PY";

// The SMTP servers: "starttls" (STARTTLS and AUTH), "ssl" (implicit TLS),
// "plain" (no TLS, AUTH allowed), "noauth" (no AUTH offered), "badcert"
// (implicit TLS with a certificate for another host name), "silent"
// (accepts and never answers). Each refuses a sender or recipient starting
// with "rifiuta" (550) and a message to one starting with "respingi" (554).
class SmtpLab {
 public:
  static SmtpLab& get() {
    static SmtpLab lab;
    return lab;
  }
  bool ok() const { return ports_.is_object(); }
  const std::string& why() const { return why_; }
  int port(const std::string& name) const { return ports_.at(name).get<int>(); }
  // A port where nothing listens.
  int closed_port() const { return closed_port_; }
  // The CA file that trusts both servers' certificates.
  const std::string& ca_file() const { return ca_file_; }

  void clear() {
    for (const auto& e : fs::directory_iterator(out_)) {
      auto n = e.path().filename().string();
      if (n.rfind("msg-", 0) == 0 || n.rfind("quit-", 0) == 0) fs::remove(e.path());
    }
  }
  std::vector<Json> messages() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().filename().string().rfind("msg-", 0) == 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) out.push_back(Json::parse(testkit::read_file(f)));
    return out;
  }
  // The single message that arrived (fails the test otherwise).
  Json only_message() const {
    auto m = messages();
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? Json::object() : m.front();
  }
  bool quit_seen(const Json& msg) const {
    return fs::exists(out_ / ("quit-" + std::to_string(msg["conn"].get<long long>())));
  }

 private:
  SmtpLab() {
    dir_ = std::make_unique<testkit::TempDir>();
    out_ = dir_->path() / "out";
    fs::path certs = dir_->path() / "certs";
    fs::create_directories(out_);
    fs::create_directories(certs);
    if (!fs::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
      why_ = "/usr/bin/python3 with aiosmtpd is not installed";
      return;
    }
    // Throw-away self-signed certificates; both are trusted, only one names this host.
    for (auto [name, san] : {std::pair{"good", "IP:127.0.0.1,DNS:localhost"}, std::pair{"bad", "DNS:wrong.invalid"}}) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                        std::string(name) + " -addext subjectAltName=" + san + " -keyout " +
                        (certs / (std::string(name) + ".key")).string() + " -out " +
                        (certs / (std::string(name) + ".pem")).string() + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        why_ = "openssl could not make the test certificates";
        return;
      }
    }
    fs::path ca = certs / "ca.pem";
    std::ofstream(ca) << testkit::read_file(certs / "good.pem") << testkit::read_file(certs / "bad.pem");
    ca_file_ = ca.string();
    es::set_extra_ca_file(ca_file_);
    fs::path script = dir_->path() / "smtp_lab.py";
    std::ofstream(script) << kServerScript;

    int pipefd[2];
    if (pipe(pipefd) != 0) return;
    fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::string py = "/usr/bin/python3", s = script.string(), o = out_.string(), c = certs.string();
    char* argv[] = {py.data(), s.data(), o.data(), c.data(), nullptr};
    if (posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[0]);
    stdin_ = pipefd[1];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ && !fs::exists(out_ / "ports.json") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(out_ / "ports.json")) {
      why_ = "the SMTP test server did not start";
      return;
    }
    ports_ = Json::parse(testkit::read_file(out_ / "ports.json"));
    // Bind and release an ephemeral port: nothing listens there afterwards.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      closed_port_ = ntohs(a.sin_port);
    close(sock);
  }
  ~SmtpLab() {
    if (stdin_ >= 0) close(stdin_);  // the server exits on EOF
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::unique_ptr<testkit::TempDir> dir_;
  fs::path out_;
  Json ports_;
  std::string why_;
  std::string ca_file_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int closed_port_ = 1;
};

#define REQUIRE_LAB()                                     \
  auto& lab = smtp_lab::SmtpLab::get();                   \
  if (!lab.ok()) GTEST_SKIP() << lab.why();               \
  lab.clear()

inline std::string payload(const Json& part) { return *platform::util::base64_decode(part["payload"].get<std::string>()); }

}  // namespace smtp_lab
