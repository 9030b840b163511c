// A failed delivery in Italian: each cause against a real peer on loopback
// (the name that cannot resolve inside a private network namespace), the
// sentence and the server's reply as a detail line, no libcurl English; the
// pages that send show them under their own heading. And the settings forms
// refuse a port outside 1-65535.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../unit/net/mdns_netns.h"
#include "app/core/crypto_store.h"
#include "app/mail/models_email.h"
#include "app/mail/send_failure.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "jobs_support.h"
#include "smtp_lab.h"

namespace {

namespace es = novatrio::email_service;
namespace net = platform::net;
using contabilita_test::esc;
using contabilita_test::has;
using smtp_lab::SmtpLab;

// Words libcurl and OpenSSL use in their accounts, none of which may reach
// an Italian sentence.
const char* const kEnglish[] = {"failed", "Failed", "error", "Error", "refused", "denied", "timed out", "Timeout",
                                "server response", "certificate problem", "Couldn't", "Could not", "resolve",
                                "curl", "SMTP", "wrong version", "routines"};

void expect_italian(const std::string& sentence, const std::string& curl_text, const std::string& what) {
  for (const char* word : kEnglish) EXPECT_EQ(sentence.find(word), std::string::npos) << what << ": " << word;
  EXPECT_EQ(sentence.find(curl_text), std::string::npos) << what;
}

struct Peer {
  std::string server;  // a lab server, "closed" for a port where nothing listens, "" for no port at all
  bool implicit_tls = false, starttls = false;
  std::string user = {}, password = {};
};

int port_of(const SmtpLab& lab, const Peer& p) {
  if (p.server == "closed") return lab.closed_port();
  if (p.server.empty()) return 0;
  return lab.port(p.server);
}

net::SmtpOptions options_for(const SmtpLab& lab, const Peer& p, const std::string& host = "127.0.0.1") {
  net::SmtpOptions o;
  o.host = host;
  o.port = port_of(lab, p);
  o.implicit_tls = p.implicit_tls;
  o.starttls = p.starttls;
  o.username = p.user;
  o.password = p.password;
  o.timeout_seconds = 2;
  o.extra_ca_file = lab.ca_file();
  return o;
}

struct Worded {
  net::SmtpFailure kind;
  es::EmailSendError error;
  std::string curl_text;
};

// Sends through the SMTP layer and words its failure as every send does.
Worded fail_to_send(const net::SmtpOptions& o, const std::string& from, const std::string& to) {
  try {
    net::smtp_send(o, from, {to}, "Subject: prova\r\n\r\nprova\r\n");
  } catch (const net::SmtpError& e) {
    return {e.kind(), es::send_failure(e, o, from), e.what()};
  }
  ADD_FAILURE() << "the send went through";
  return {net::SmtpFailure::Transport, es::EmailSendError(""), ""};
}

TEST(SendFailure, EachCauseHasItsSentenceAndTheServersReply) {
  REQUIRE_LAB();
  const std::string at = "Il server di posta «127.0.0.1»";
  struct Case {
    const char* what;
    Peer peer;
    std::string from, to;
    net::SmtpFailure kind;
    std::string sentence, detail;
  } cases[] = {
      {"login refused", {"starttls", false, true, "mario", "sbagliata"}, "studio@test.it", "a@test.it",
       net::SmtpFailure::Authentication, at + " ha rifiutato l'accesso: verifica nome utente e password nelle impostazioni.",
       "Risposta del server: 535 5.7.8 Authentication credentials invalid"},
      {"nothing listening", {"closed"}, "studio@test.it", "a@test.it", net::SmtpFailure::ConnectionRefused,
       at + " non è raggiungibile sulla porta " + std::to_string(lab.closed_port()) +
           ": verifica indirizzo e porta nelle impostazioni.",
       ""},
      {"certificate for another host", {"badcert", true}, "studio@test.it", "a@test.it",
       net::SmtpFailure::Certificate,
       "Il certificato del server di posta «127.0.0.1» non è valido o è intestato a un altro nome: la connessione è "
       "stata interrotta. Verifica l'indirizzo del server nelle impostazioni.",
       ""},
      {"TLS spoken to a plain server", {"plain", true}, "studio@test.it", "a@test.it", net::SmtpFailure::Tls,
       "La connessione protetta con il server di posta «127.0.0.1» non è riuscita: verifica la porta e il tipo di "
       "protezione (STARTTLS o SSL/TLS) nelle impostazioni.",
       ""},
      {"STARTTLS not offered", {"plain", false, true}, "studio@test.it", "a@test.it", net::SmtpFailure::TlsNotOffered,
       at + " non offre la connessione protetta STARTTLS richiesta nelle impostazioni.", ""},
      {"silent server", {"silent"}, "studio@test.it", "a@test.it", net::SmtpFailure::Timeout,
       at + " non ha risposto entro 2 secondi: riprova più tardi o verifica le impostazioni.", ""},
      {"sender refused", {"plain"}, "rifiuta@test.it", "a@test.it", net::SmtpFailure::SenderRefused,
       at + " ha rifiutato il mittente «rifiuta@test.it»: verifica che il mittente sia un indirizzo dell'account "
            "configurato.",
       "Risposta del server: 550 5.7.1 Mittente non autorizzato"},
      {"recipient refused", {"plain"}, "studio@test.it", "rifiuta@test.it", net::SmtpFailure::RecipientsRefused,
       at + " ha rifiutato il destinatario: verifica l'indirizzo.",
       "Risposta del server: 550 5.1.1 Destinatario sconosciuto"},
      {"message refused", {"plain"}, "studio@test.it", "respingi@test.it", net::SmtpFailure::MessageRefused,
       at + " ha rifiutato il messaggio.", "Risposta del server: 554 5.6.0 Messaggio respinto"},
      {"no AUTH offered", {"noauth", false, false, "mario", "Segreto-1"}, "studio@test.it", "a@test.it",
       net::SmtpFailure::AuthNotOffered,
       at + " non offre l'accesso con nome utente e password: verifica porta e protezione della connessione "
            "(spesso l'accesso è possibile solo con STARTTLS o SSL/TLS).",
       ""},
      {"port out of range", {""}, "studio@test.it", "a@test.it", net::SmtpFailure::InvalidPort,
       "La porta del server di posta deve essere un numero tra 1 e 65535: correggila nelle impostazioni.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    Worded w = fail_to_send(options_for(lab, c.peer), c.from, c.to);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(w.kind, c.kind) << w.curl_text;
    EXPECT_EQ(w.error.sentence(), c.sentence) << w.curl_text;
    EXPECT_EQ(w.error.detail(), c.detail) << w.curl_text;
    EXPECT_EQ(std::string(w.error.what()), c.detail.empty() ? c.sentence : c.sentence + "\n" + c.detail);
    expect_italian(w.error.sentence(), w.curl_text, c.what);
  }
  EXPECT_TRUE(lab.messages().empty());
}

// `.invalid` never resolves, but the resolver would still ask the
// machine's name server: inside a network of its own the question goes
// nowhere.
TEST(SendFailure, ANameThatDoesNotResolve) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  net::SmtpOptions o;
  o.host = "posta.studio.invalid";
  o.port = 587;
  o.timeout_seconds = 5;
  Worded w = fail_to_send(o, "studio@test.it", "a@test.it");
  EXPECT_EQ(w.kind, net::SmtpFailure::NameNotFound) << w.curl_text;
  EXPECT_EQ(w.error.sentence(),
            "Il nome del server di posta «posta.studio.invalid» non è stato trovato: verifica l'indirizzo nelle "
            "impostazioni e la connessione alla rete.");
  EXPECT_EQ(w.error.detail(), "");
  expect_italian(w.error.sentence(), w.curl_text, "name");

  // The test mail page says the same.
  apptest::AppFixture f;
  auto c = f.signed_in();
  auto r = apptest::answer_after_job(
      c, c.post_form("/email/config", {{"smtp_host", "posta.studio.invalid"}, {"smtp_port", "587"},
                                       {"username", "mario"}, {"password", "Segreto-1"},
                                       {"from_address", "studio@test.it"}, {"use_tls", "on"}, {"action", "test"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(has(r.body, "<div>" + esc(w.error.sentence()) + "</div>")) << r.body;
  EXPECT_FALSE(has(r.body, w.curl_text));
}

// The server's words reach the page as they are, so they are cut short and
// kept to printable ASCII.
TEST(SendFailure, TheServersReplyIsParsedAndTamed) {
  struct Case {
    std::string line;
    int code;
    std::string text;
  } cases[] = {
      {"535 5.7.8 Authentication credentials invalid", 535, "5.7.8 Authentication credentials invalid"},
      {"550-first line", 550, "first line"},
      {"421", 421, ""},
      {"554 caf\xc3\xa8\x07\x1b[31m", 554, "caf????[31m"},
      {"550 " + std::string(1000, 'x'), 550, std::string(net::kSmtpReplyTextLimit, 'x')},
      {"5x0 nope", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = net::parse_smtp_reply(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  EXPECT_EQ(es::reply_line({535, "5.7.8 No"}), "Risposta del server: 535 5.7.8 No");
  EXPECT_EQ(es::reply_line({421, ""}), "Risposta del server: 421");
  EXPECT_EQ(es::reply_line({}), "");
}

struct SendFailurePages : ::testing::Test {
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();

  novatrio::EmailSettings stored() {
    auto db = f.db();
    return *novatrio::first_email_settings(db);
  }
};

// The test mail of either settings page: its heading, then the cause and
// the reply each on a line of their own, once.
TEST_F(SendFailurePages, TheTestMailShowsTheCauseUnderItsHeading) {
  REQUIRE_LAB();
  struct Case {
    const char* what;
    const char* page;
    const char* prefix;
    const char* heading;
    Peer peer;
    std::string from;
  } cases[] = {
      {"login refused", "/email/config", "", "L'email di prova non è stata inviata.",
       {"starttls", false, true, "mario", "sbagliata"}, "studio@test.it"},
      {"nothing listening", "/email/config", "", "L'email di prova non è stata inviata.",
       {"closed", false, false, "mario", "Segreto-1"}, "studio@test.it"},
      {"certificate", "/pec/config", "pec_", "L'email di prova PEC non è stata inviata.",
       {"badcert", true, false, "mario", "Segreto-1"}, "studio@pec.test"},
      {"sender refused", "/pec/config", "pec_", "L'email di prova PEC non è stata inviata.",
       {"plain", false, false, "mario", "Segreto-1"}, "rifiuta@pec.test"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    lab.clear();
    std::string p = k.prefix;
    std::vector<std::pair<std::string, std::string>> form = {
        {p + "smtp_host", "127.0.0.1"}, {p + "smtp_port", std::to_string(port_of(lab, k.peer))},
        {p + "username", k.peer.user},  {p + "password", k.peer.password},
        {p + "from_address", k.from},   {"action", "test"}};
    if (k.peer.implicit_tls) form.push_back({p + "use_ssl", "on"});
    if (k.peer.starttls) form.push_back({p + "use_tls", "on"});
    auto r = apptest::answer_after_job(c, c.post_form(k.page, form));
    EXPECT_EQ(r.status, 500);
    net::SmtpOptions o = options_for(lab, k.peer);
    o.timeout_seconds = 30;
    Worded w = fail_to_send(o, k.from, apptest::kAdminEmail);
    std::string lines = "<div>" + esc(k.heading) + "</div>\n";
    for (const auto& line : w.error.lines()) lines += "  <div>" + esc(line) + "</div>\n";
    EXPECT_TRUE(has(r.body, lines)) << lines << "\n" << r.body;
    EXPECT_FALSE(has(r.body, esc(w.curl_text))) << w.curl_text;
    EXPECT_FALSE(has(r.body, "Errore durante"));
  }
  EXPECT_TRUE(lab.messages().empty());
}

// Outside 1-65535 the port is refused on the field, the form shows what was
// typed and nothing is stored; the ends of the range are taken.
TEST_F(SendFailurePages, APortOutsideTheRangeIsRefusedOnTheField) {
  struct Form {
    const char* page;
    const char* host_field;
    const char* port_field;
    const char* message;
  } forms[] = {
      {"/email/config", "smtp_host", "smtp_port", "La porta SMTP deve essere un numero tra 1 e 65535."},
      {"/pec/config", "pec_smtp_host", "pec_smtp_port", "La porta SMTP PEC deve essere un numero tra 1 e 65535."},
      {"/contabilita/email_config", "smtp_server", "smtp_port", "La porta SMTP deve essere un numero tra 1 e 65535."},
  };
  const char* refused[] = {"0", "-1", "65536", "70000", "-99999999999999999999", "99999999999999999999999"};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.page);
    for (const char* port : {"1", "65535"}) {
      auto r = c.post_form(form.page, {{form.host_field, "smtp.test"}, {form.port_field, port}});
      EXPECT_EQ(r.status, 200) << port;
      auto s = stored();
      EXPECT_EQ(std::string(form.port_field) == "pec_smtp_port" ? s.pec_smtp_port : s.smtp_port, std::stoll(port));
    }
    for (const char* port : refused) {
      SCOPED_TRACE(port);
      auto before = stored();
      auto r = c.post_form(form.page, {{form.host_field, "altro.test"}, {form.port_field, port}});
      // The contabilita form reads its port as an integer first: too long a number is no integer to it.
      if (std::string(form.page) == "/contabilita/email_config" && std::string(port).size() > 18) {
        EXPECT_EQ(r.status, 422);
        continue;
      }
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(contabilita_test::input_value(r.body, form.port_field), port);
      EXPECT_EQ(contabilita_test::input_value(r.body, form.host_field), "altro.test");
      EXPECT_TRUE(has(r.body, "id=\"f-" + std::string(form.port_field) + "-error\">" + esc(form.message) + "</div>"))
          << r.body;
      auto after = stored();
      EXPECT_EQ(after.smtp_port, before.smtp_port);
      EXPECT_EQ(after.pec_smtp_port, before.pec_smtp_port);
      EXPECT_EQ(after.smtp_host, before.smtp_host);
      EXPECT_EQ(after.pec_smtp_host, before.pec_smtp_host);
    }
  }
}

}  // namespace

namespace {

// A port stored before the forms refused it does not wrap round into a
// valid one: the send is refused with the port's sentence.
TEST_F(SendFailurePages, AStoredPortBeyondTheRangeIsNotWrapped) {
  REQUIRE_LAB();
  const std::int64_t wraps_to_the_lab = (std::int64_t{1} << 32) + lab.port("plain");
  {
    auto db = f.db();
    novatrio::EmailSettings s;
    s.smtp_host = s.pec_smtp_host = "127.0.0.1";
    s.smtp_port = s.pec_smtp_port = wraps_to_the_lab;
    s.use_tls = s.pec_use_tls = false;
    s.username = s.pec_username = "mario";
    s.password_encrypted = s.pec_password_encrypted = novatrio::encrypt_text(*f.app, "Segreto-1");
    s.from_address = s.pec_from_address = "studio@test.it";
    novatrio::email_settings_table().insert(db, s);
    db.commit();
  }
  auto db = f.db();
  for (bool pec : {false, true}) {
    try {
      if (pec)
        es::send_pec_email(*f.app, db, "a@test.it", "S", "B");
      else
        es::send_generic_email(*f.app, db, "a@test.it", "S", "B");
      ADD_FAILURE() << "sent, pec " << pec;
    } catch (const es::EmailSendError& e) {
      EXPECT_EQ(e.sentence(),
                "La porta del server di posta deve essere un numero tra 1 e 65535: correggila nelle impostazioni.");
    }
  }
  EXPECT_TRUE(lab.messages().empty());
}

}  // namespace
