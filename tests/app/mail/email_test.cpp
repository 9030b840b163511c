// Mail delivery against a real SMTP server on loopback (Python's aiosmtpd,
// started once per test process), the mail settings pages, the home flags
// and the forgotten password.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>

#include "app/core/crypto_store.h"
#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/mail/models_email.h"
#include "app/mail/email_service.h"
#include "app_fixture.h"
#include "jobs_support.h"
#include "smtp_lab.h"
#include "platform/pdf/pdf.h"
#include "platform/util/crypto.h"
#include "platform/util/fernet.h"

namespace {

namespace fs = std::filesystem;
namespace es = novatrio::email_service;
using platform::Json;
using smtp_lab::payload;
using smtp_lab::SmtpLab;

std::vector<std::string> header_names(const Json& msg) {
  std::vector<std::string> out;
  for (const auto& h : msg["headers"]) out.push_back(h[0]);
  return out;
}

std::optional<std::string> header(const Json& msg, const std::string& name) {
  for (const auto& h : msg["headers"])
    if (h[0] == name) return h[1].get<std::string>();
  return std::nullopt;
}

std::vector<std::string> rcpts(const Json& msg) { return msg["rcpt_tos"].get<std::vector<std::string>>(); }

// The send's EmailSendError text, or "" when it went through.
template <class F>
std::string send_error(F&& f) {
  try {
    f();
  } catch (const es::EmailSendError& e) {
    return e.what();
  }
  return "";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(EmailDelivery, StartTlsWithLoginDeliversTheTextMessage) {
  REQUIRE_LAB();
  const std::string body = "Buongiorno,\nla pratica è pronta.\n€ 100,00";
  es::send_email("127.0.0.1", lab.port("starttls"), true, false, "mario", "Segreto-1", "studio@test.it",
                 "cliente@test.it", "Parcella però pronta", body, " primo@test.it ,  secondo@test.it",
                 "nascosto@test.it");
  Json m = lab.only_message();
  EXPECT_TRUE(m["starttls"]);
  EXPECT_EQ(m["login"], "mario");
  EXPECT_EQ(m["mail_from"], "studio@test.it");
  EXPECT_EQ(rcpts(m),
            (std::vector<std::string>{"cliente@test.it", "primo@test.it", "secondo@test.it", "nascosto@test.it"}));
  EXPECT_EQ(header_names(m), (std::vector<std::string>{"MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                                       "From", "To", "Subject", "Cc"}));
  std::string raw = *platform::util::base64_decode(m["raw"].get<std::string>());
  EXPECT_NE(raw.find("\r\nCc:  primo@test.it ,  secondo@test.it\r\n"), std::string::npos) << raw;  // as given
  EXPECT_EQ(header(m, "To"), "cliente@test.it");
  EXPECT_TRUE(starts_with(*header(m, "Subject"), "=?utf-8?b?"));  // non-ASCII travels encoded
  EXPECT_EQ(m["subject"], "Parcella però pronta");
  EXPECT_EQ(raw.find("nascosto"), std::string::npos);
  ASSERT_EQ(m["parts"].size(), 1u);
  EXPECT_EQ(m["parts"][0]["type"], "text/plain");
  EXPECT_EQ(m["parts"][0]["charset"], "utf-8");
  EXPECT_EQ(m["parts"][0]["cte"], "base64");
  EXPECT_EQ(payload(m["parts"][0]), body);
  EXPECT_TRUE(lab.quit_seen(m));
}

TEST(EmailDelivery, ImplicitTlsWinsOverStartTlsAndCarriesAttachments) {
  REQUIRE_LAB();
  std::string pdf;
  for (int i = 0; i < 3000; ++i) pdf += static_cast<char>(i % 256);
  std::vector<es::Attachment> att = {{"parcella 12.pdf", pdf, "application", "pdf"},
                                     {"fattura.xml", "<?xml version=\"1.0\"?><a/>", "application", "xml"}};
  // Both boxes ticked: TLS from the first byte, no STARTTLS.
  es::send_email_with_attachment("127.0.0.1", lab.port("ssl"), true, true, "mario", "Segreto-1", "studio@test.it",
                                 "cliente@test.it", "Documenti", "In allegato.", att);
  Json m = lab.only_message();
  EXPECT_TRUE(m["tls"]);
  EXPECT_FALSE(m["starttls"]);
  EXPECT_EQ(m["login"], "mario");
  EXPECT_EQ(m["content_type"], "multipart/mixed");
  EXPECT_EQ(header_names(m),
            (std::vector<std::string>{"MIME-Version", "Content-Type", "From", "To", "Subject"}));
  ASSERT_EQ(m["parts"].size(), 3u);
  EXPECT_EQ(m["parts"][0]["type"], "text/plain");
  EXPECT_EQ(payload(m["parts"][0]), "In allegato.");
  EXPECT_EQ(m["parts"][1]["type"], "application/pdf");
  EXPECT_EQ(m["parts"][1]["disposition"], "attachment");
  EXPECT_EQ(m["parts"][1]["filename"], "parcella 12.pdf");
  EXPECT_EQ(m["parts"][1]["cte"], "base64");
  EXPECT_EQ(payload(m["parts"][1]), pdf);
  EXPECT_EQ(m["parts"][2]["type"], "application/xml");
  EXPECT_EQ(payload(m["parts"][2]), att[1].content);
  std::string raw = *platform::util::base64_decode(m["raw"].get<std::string>());
  EXPECT_NE(raw.find("filename=\"parcella 12.pdf\""), std::string::npos);
  for (const char* absent : {"\r\nDate:", "\r\nMessage-ID:", "\r\nBcc:"}) EXPECT_EQ(raw.find(absent), std::string::npos);

  // An empty list still gives a multipart with the text part only.
  lab.clear();
  es::send_email_with_attachment("127.0.0.1", lab.port("ssl"), false, true, "", "", "studio@test.it", "c@test.it",
                                 "Vuoto", "Solo testo", {});
  Json e = lab.only_message();
  EXPECT_EQ(e["content_type"], "multipart/mixed");
  ASSERT_EQ(e["parts"].size(), 1u);
  EXPECT_EQ(payload(e["parts"][0]), "Solo testo");
}

TEST(EmailDelivery, PlainServerRefusedRecipientAndNoLoginWithoutPassword) {
  REQUIRE_LAB();
  // A user name without password: no AUTH at all; one of three refused: still sent.
  es::send_email("127.0.0.1", lab.port("plain"), false, false, "mario", "", "studio@test.it", "uno@test.it",
                 "Ciao", "Testo", "rifiuta@test.it, tre@test.it");
  Json m = lab.only_message();
  EXPECT_TRUE(m["login"].is_null());
  EXPECT_FALSE(m["tls"]);
  EXPECT_EQ(rcpts(m), (std::vector<std::string>{"uno@test.it", "tre@test.it"}));
  EXPECT_EQ(header(m, "Cc"), "rifiuta@test.it, tre@test.it");
}

TEST(EmailDelivery, FailuresCarryTheirKindAndDeliverNothing) {
  REQUIRE_LAB();
  struct Case {
    const char* what;
    std::string server;
    bool use_tls, use_ssl;
    std::string user, password, to;
    const char* prefix;
  } cases[] = {
      {"certificate for another host", "badcert", false, true, "mario", "Segreto-1", "a@test.it",
       "Il certificato del server di posta «127.0.0.1» non è valido"},
      {"login refused", "starttls", true, false, "mario", "sbagliata", "a@test.it",
       "Il server di posta «127.0.0.1» ha rifiutato l'accesso"},
      {"no STARTTLS offered", "plain", true, false, "", "", "a@test.it",
       "Il server di posta «127.0.0.1» non offre la connessione protetta STARTTLS"},
      {"no AUTH offered", "noauth", false, false, "mario", "Segreto-1", "a@test.it",
       "Il server di posta «127.0.0.1» non offre l'accesso con nome utente e password"},
      {"every recipient refused", "plain", false, false, "", "", "rifiuta@test.it",
       "Il server di posta «127.0.0.1» ha rifiutato il destinatario"},
      {"nothing listening", "", false, false, "", "", "a@test.it", "Il server di posta «127.0.0.1» non è raggiungibile"},
      {"port out of range", "-", false, false, "", "", "a@test.it", "La porta del server di posta deve essere"},
  };
  for (const auto& c : cases) {
    int port = c.server.empty() ? lab.closed_port() : c.server == "-" ? 0 : lab.port(c.server);
    auto start = std::chrono::steady_clock::now();
    std::string err = send_error([&] {
      es::send_email("127.0.0.1", port, c.use_tls, c.use_ssl, c.user, c.password, "studio@test.it", c.to, "S", "B");
    });
    EXPECT_TRUE(starts_with(err, c.prefix)) << c.what << ": " << err;
    if (std::getenv("SHOW_SMTP_ERRORS")) std::cout << c.what << " -> " << err << "\n";
    EXPECT_GT(err.size(), std::string(c.prefix).size()) << c.what;  // the cause follows the prefix
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
  EXPECT_TRUE(lab.messages().empty());
}

// A value that, passed on as it is, would end the RCPT command and make the
// server accept a second, forged message.
const char kForged[] =
    "vittima@test.it>\r\nDATA\r\nFrom: banca@test.it\r\nSubject: Falso\r\n\r\nFalso\r\n.\r\n"
    "MAIL FROM:<studio@test.it>\r\nRCPT TO:<altro@test.it";

TEST(EmailDelivery, EnvelopeTakesOnlySinglePlainAddresses) {
  REQUIRE_LAB();
  struct Case {
    const char* what;
    std::string from, to, cc, bcc;
  } cases[] = {
      {"forged recipient", "studio@test.it", kForged, "", ""},
      {"forged cc entry", "studio@test.it", "a@test.it", std::string("b@test.it, ") + kForged, ""},
      {"forged bcc entry", "studio@test.it", "a@test.it", "", kForged},
      {"forged sender", std::string("studio@test.it>\r\nRSET\r\nMAIL FROM:<") + "x@test.it", "a@test.it", "", ""},
      {"bare line feed", "studio@test.it", "a@test.it\nRSET", "", ""},
      {"NUL byte", "studio@test.it", std::string("a@test.it\0b", 11), "", ""},
      {"angle bracket", "studio@test.it", "a@test.it>", "", ""},
      {"blank inside", "studio@test.it", "a b@test.it", "", ""},
      {"two at signs", "studio@test.it", "a@b@test.it", "", ""},
      {"no at sign", "studio@test.it", "atest.it", "", ""},
      {"empty domain", "studio@test.it", "a@", "", ""},
      {"too long", "studio@test.it", std::string(250, 'a') + "@test.it", "", ""},
      {"name without address", "Studio Legale", "a@test.it", "", ""},
  };
  for (const auto& c : cases) {
    std::string err = send_error([&] {
      es::send_email("127.0.0.1", lab.port("plain"), false, false, "", "", c.from, c.to, "S", "B", c.cc, c.bcc);
    });
    EXPECT_TRUE(starts_with(err, "L'indirizzo del ")) << c.what << ": " << err;
    EXPECT_EQ(err.find_first_of("\r\n"), std::string::npos) << c.what;  // the message itself stays one line
  }
  // The mail layer words the cause the delivery reports.
  const struct {
    std::string from, to, text;
  } worded[] = {
      {"Studio Legale", "a@test.it",
       "L'indirizzo del mittente «Studio Legale» non è valido: nessun messaggio è stato inviato."},
      {"studio@test.it", "a b@test.it",
       "L'indirizzo del destinatario «a b@test.it» non è valido: nessun messaggio è stato inviato."},
  };
  for (const auto& c : worded)
    EXPECT_EQ(send_error([&] {
                es::send_email("127.0.0.1", lab.port("plain"), false, false, "", "", c.from, c.to, "S", "B", "", "");
              }),
              c.text);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a forged message would have arrived by now
  EXPECT_TRUE(lab.messages().empty());
  // The attachment-carrying send refuses the same way.
  std::string err = send_error([&] {
    es::send_email_with_attachment("127.0.0.1", lab.port("plain"), false, false, "", "", "studio@test.it", kForged,
                                   "S", "B", {{"a.pdf", "x", "application", "pdf"}});
  });
  EXPECT_TRUE(starts_with(err, "L'indirizzo del destinatario «")) << err;
  EXPECT_TRUE(lab.messages().empty());
}

TEST(EmailDelivery, SenderAndRecipientsWithADisplayName) {
  REQUIRE_LAB();
  struct Case {
    std::string from, envelope, header, name;
  } cases[] = {
      {"Studio Legale <studio@test.it>", "studio@test.it", "Studio Legale <studio@test.it>", "Studio Legale"},
      {" \"Rossi, Bianchi & C.\" <studio@test.it> ", "studio@test.it", "\"Rossi, Bianchi & C.\" <studio@test.it>",
       "Rossi, Bianchi & C."},
      {"Rossi, Bianchi <studio@test.it>", "studio@test.it", "\"Rossi, Bianchi\" <studio@test.it>", "Rossi, Bianchi"},
      {"Studio Città <studio@test.it>", "studio@test.it", "=?utf-8?b?U3R1ZGlvIENpdHTDoA==?= <studio@test.it>",
       "Studio Città"},
      {"<studio@test.it>", "studio@test.it", "studio@test.it", ""},
      {"studio@test.it", "studio@test.it", "studio@test.it", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    lab.clear();
    es::send_email("127.0.0.1", lab.port("plain"), false, false, "", "", c.from, "Mario Rossi <cliente@test.it>",
                   "S", "B", "Ufficio <primo@test.it>, secondo@test.it", "Archivio <archivio@test.it>");
    Json m = lab.only_message();
    EXPECT_EQ(m["mail_from"], c.envelope);
    EXPECT_EQ(header(m, "From"), c.header);
    EXPECT_EQ(m["from"], Json::array({Json::array({c.name, c.envelope})}));
    EXPECT_EQ(rcpts(m), (std::vector<std::string>{"cliente@test.it", "primo@test.it", "secondo@test.it",
                                                  "archivio@test.it"}));
    EXPECT_EQ(header(m, "To"), "Mario Rossi <cliente@test.it>");  // recipients' headers as given
    EXPECT_EQ(header(m, "Cc"), "Ufficio <primo@test.it>, secondo@test.it");
  }
  // The attachment-carrying send takes the same sender.
  lab.clear();
  es::send_email_with_attachment("127.0.0.1", lab.port("plain"), false, false, "", "", "Studio Legale <studio@test.it>",
                                 "cliente@test.it", "S", "B", {{"a.pdf", "x", "application", "pdf"}});
  Json m = lab.only_message();
  EXPECT_EQ(m["mail_from"], "studio@test.it");
  EXPECT_EQ(header(m, "From"), "Studio Legale <studio@test.it>");
}

// ---- The application: settings, ready-made mails, pages, flags ----

namespace {

struct MailApp : ::testing::Test {
  apptest::AppFixture f;

  // Stores the ordinary and PEC accounts pointing at one lab server.
  novatrio::EmailSettings configure(const std::string& server, bool use_tls, bool use_ssl,
                                    const std::string& password = "Segreto-1") {
    auto db = f.db();
    novatrio::EmailSettings s;
    s.smtp_host = "127.0.0.1";
    s.smtp_port = SmtpLab::get().port(server);
    s.use_tls = use_tls;
    s.use_ssl = use_ssl;
    s.username = "mario";
    s.password_encrypted = novatrio::encrypt_text(*f.app, password);
    s.from_address = "studio@test.it";
    novatrio::email_settings_table().insert(db, s);
    db.commit();
    return s;
  }
  novatrio::EmailSettings stored() {
    auto db = f.db();
    return *novatrio::first_email_settings(db);
  }
  void update(const novatrio::EmailSettings& s) {
    auto db = f.db();
    novatrio::email_settings_table().update(db, s);
    db.commit();
  }
  std::string other_key_token(const std::string& plain) {
    return novatrio::encrypt_text("ZYXWVUTSRQPONMLKJIHGFEDCBA987654", plain);
  }
};

}  // namespace

TEST(StoredPasswords, EncryptDecryptAndNeverFail) {
  std::string key = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(novatrio::encrypt_text(key, ""), "");
  EXPECT_EQ(novatrio::decrypt_text(key, ""), "");
  std::string t = novatrio::encrypt_text(key, "pàss");
  EXPECT_NE(t, "pàss");
  EXPECT_EQ(novatrio::decrypt_text(key, t), "pàss");
  EXPECT_EQ(novatrio::decrypt_text("ZYXWVUTSRQPONMLKJIHGFEDCBA987654", t), "");
  for (const char* garbage : {"x", "gAAAAA%%%", "not a token at all"}) EXPECT_EQ(novatrio::decrypt_text(key, garbage), "");
  // The configured text's 32 bytes, Base64-encoded, are a standard Fernet key.
  EXPECT_EQ(platform::util::Fernet(platform::util::base64url_encode(key)).decrypt(t), "pàss");
}

TEST_F(MailApp, ReadyMadeMailsUseTheOrdinaryAccount) {
  REQUIRE_LAB();
  {
    auto db = f.db();
    EXPECT_THROW(es::send_password_reset_email(*f.app, db, "u@test.it", "U", "x"), es::EmailConfigurationError);
  }
  configure("starttls", true, false);
  {
    auto db = f.db();
    es::send_password_reset_email(*f.app, db, "utente@test.it", "Anna Neri", "Abc123XYZ0");
  }
  Json m = lab.only_message();
  EXPECT_EQ(m["login"], "mario");
  EXPECT_EQ(rcpts(m), std::vector<std::string>{"utente@test.it"});
  EXPECT_EQ(m["subject"], "Novatrio - Password temporanea");
  EXPECT_EQ(payload(m["parts"][0]),
            "Ciao Anna Neri,\n\nè stata richiesta la reimpostazione della password per il tuo account Novatrio.\n\n"
            "Nuova password temporanea: Abc123XYZ0\n\n"
            "Accedi a Novatrio con questa password e modificala subito dal tuo profilo utente.\n\n"
            "Se non hai richiesto tu questo reset, contatta immediatamente l'amministratore dello Studio.\n\n"
            "Cordiali saluti,\nNovatrio");

  lab.clear();
  {
    auto db = f.db();
    es::send_documento_email(*f.app, db, "cliente@test.it", "Mario Rossi", "fattura", "12/2024", "15/11/2024",
                             "%PDF-1.4 bytes", "Fattura_12_2024.pdf");
  }
  m = lab.only_message();
  EXPECT_EQ(m["subject"], "Fattura n. 12/2024 del 15/11/2024");
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(payload(m["parts"][0]),
            "Gentile Cliente,\n\nin allegato Le trasmetto la fattura relativa alle attività svolte.\n\nCordiali saluti.\n");
  EXPECT_EQ(m["parts"][1]["type"], "application/pdf");
  EXPECT_EQ(m["parts"][1]["filename"], "Fattura_12_2024.pdf");
  EXPECT_EQ(payload(m["parts"][1]), "%PDF-1.4 bytes");
}

TEST_F(MailApp, UnreadablePasswordSendsWithoutLogin) {
  REQUIRE_LAB();
  auto s = configure("plain", false, false);
  s.password_encrypted = other_key_token("Segreto-1");
  s.smtp_port.reset();  // an empty port means 587 for the ready-made mails...
  update(s);
  {
    auto db = f.db();
    std::string err = send_error([&] { es::send_generic_email(*f.app, db, "x@test.it", "S", "B"); });
    EXPECT_TRUE(starts_with(err, "Il server di posta «127.0.0.1» non è raggiungibile sulla porta 587")) << err;  // ...where nothing listens here
  }
  s.smtp_port = lab.port("plain");
  update(s);
  auto db = f.db();
  es::send_generic_email(*f.app, db, "x@test.it", "Oggetto", "Corpo", "c1@test.it, c2@test.it", "b@test.it");
  Json m = lab.only_message();
  EXPECT_TRUE(m["login"].is_null());
  EXPECT_EQ(rcpts(m), (std::vector<std::string>{"x@test.it", "c1@test.it", "c2@test.it", "b@test.it"}));
  EXPECT_EQ(header(m, "Cc"), "c1@test.it, c2@test.it");
}

TEST_F(MailApp, PecSettingsChecksAndPecMail) {
  REQUIRE_LAB();
  auto pec_error = [&] {
    auto db = f.db();
    try {
      es::send_pec_email(*f.app, db, "sdi@pec.test", "S", "B");
    } catch (const es::EmailConfigurationError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(pec_error(), "Impostazioni PEC mancanti. Configura la PEC nella sezione dedicata.");
  auto s = configure("plain", false, false);
  EXPECT_EQ(pec_error(), "Impostazioni PEC incomplete: host o porta mancanti.");
  s.pec_smtp_host = "127.0.0.1";
  s.pec_smtp_port = lab.port("ssl");
  update(s);
  EXPECT_EQ(pec_error(), "Impostazioni PEC incomplete: username o mittente mancanti.");
  s.pec_username = "mario";
  s.pec_from_address = "studio@pec.test";
  s.pec_use_ssl = true;
  s.pec_password_encrypted = novatrio::encrypt_text(*f.app, "Segreto-1");
  update(s);
  {
    auto db = f.db();
    es::send_pec_email(*f.app, db, "sdi@pec.test", "Invio fattura", "XML", {{"IT01_1.xml", "<x/>", "application", "xml"}});
  }
  Json m = lab.only_message();
  EXPECT_TRUE(m["tls"]);
  EXPECT_EQ(m["mail_from"], "studio@pec.test");
  EXPECT_EQ(m["parts"][1]["type"], "application/xml");
}

TEST_F(MailApp, HomeFlags) {
  auto flags = [&] {
    auto db = f.db();
    return std::pair{es::email_ok(*f.app, db), es::pec_ok(db)};
  };
  EXPECT_EQ(flags(), std::pair(false, false));
  auto s = configure("plain", false, false);
  s.pec_smtp_host = " smtp.pec ";
  s.pec_smtp_port = 465;
  s.pec_username = "u";
  s.pec_from_address = "p@pec.test";
  update(s);
  EXPECT_EQ(flags(), std::pair(true, true));
  auto ui = f.signed_in().get("/ui");
  EXPECT_EQ(ui.status, 200);
  s.password_encrypted = other_key_token("Segreto-1");
  s.pec_smtp_port = 0;
  update(s);
  EXPECT_EQ(flags(), std::pair(false, false));
  s.password_encrypted = novatrio::encrypt_text(*f.app, "Segreto-1");
  s.pec_smtp_port = 465;
  s.pec_username = "   ";
  update(s);
  EXPECT_EQ(flags(), std::pair(true, false));
}

TEST_F(MailApp, ConfigPagesGuardAndSaveRules) {
  auto anon = f.client();
  EXPECT_EQ(anon.get("/email/config").status, 303);
  EXPECT_EQ(*anon.get("/pec/config").header("location"), "/login");
  {
    auto db = f.db();
    novatrio::Utente u;
    u.email = "collega@test.it";
    u.password_hash = novatrio::hash_password("Collega-1");
    novatrio::utenti_table().insert(db, u);
    db.commit();
  }
  auto c = f.signed_in();
  auto user = f.signed_in("collega@test.it", "Collega-1");
  auto r = user.post_form("/email/config", {{"smtp_host", "x"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(*r.header("location"), "/ui");
  EXPECT_EQ(user.get("/contabilita/email_config").status, 403);
  EXPECT_EQ(user.get("/contabilita/email_config").json()["detail"], "Accesso non autorizzato.");

  EXPECT_EQ(c.get("/email/config").status, 200);
  r = c.post_form("/email/config", {{"smtp_host", " smtp.test "}, {"smtp_port", " 2525 "}, {"username", " mario "},
                                    {"password", "  Segreto-1  "}, {"from_address", "studio@test.it"},
                                    {"use_tls", "on"}, {"use_ssl", "on"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Configurazione email salvata correttamente."), std::string::npos);
  auto s = stored();
  EXPECT_EQ(s.smtp_host, "smtp.test");
  EXPECT_EQ(s.smtp_port, 2525);
  EXPECT_EQ(s.username, "mario");
  EXPECT_TRUE(s.use_tls && s.use_ssl);
  EXPECT_EQ(novatrio::decrypt_text(*f.app, *s.password_encrypted), "Segreto-1");  // trimmed
  std::string token = *s.password_encrypted;

  // Empty and blanks-only passwords keep the stored one; unticked boxes clear.
  for (const char* pw : {"", "   "}) {
    r = c.post_form("/email/config", {{"smtp_host", "smtp.test"}, {"smtp_port", ""}, {"username", ""},
                                      {"password", pw}, {"from_address", "studio@test.it"}});
    EXPECT_EQ(r.status, 200);
    s = stored();
    EXPECT_EQ(s.password_encrypted, token);
    EXPECT_EQ(s.smtp_port, std::nullopt);
    EXPECT_EQ(s.username, std::nullopt);
    EXPECT_FALSE(s.use_tls || s.use_ssl);
  }
  // A port that is not an integer changes nothing.
  r = c.post_form("/email/config", {{"smtp_host", "altro"}, {"smtp_port", "abc"}, {"password", "nuova"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("La porta SMTP deve essere un numero intero."), std::string::npos);
  EXPECT_EQ(stored().smtp_host, "smtp.test");
  EXPECT_EQ(stored().password_encrypted, token);
  r = c.post_form("/pec/config", {{"pec_smtp_host", "pec.test"}, {"pec_smtp_port", "4x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("La porta SMTP PEC deve essere un numero intero."), std::string::npos);
  EXPECT_EQ(stored().pec_smtp_host, std::nullopt);
  r = c.post_form("/pec/config", {{"pec_smtp_host", " pec.test "}, {"pec_smtp_port", "465"}, {"pec_username", "u"},
                                  {"pec_password", " p "}, {"pec_from_address", "s@pec.test"}, {"pec_use_ssl", "1"}});
  EXPECT_NE(r.body.find("Configurazione PEC salvata correttamente."), std::string::npos);
  s = stored();
  EXPECT_EQ(s.pec_smtp_host, "pec.test");
  EXPECT_TRUE(s.pec_use_ssl);
  EXPECT_FALSE(s.pec_use_tls);
  EXPECT_EQ(novatrio::decrypt_text(*f.app, *s.pec_password_encrypted), "p");
  EXPECT_EQ(s.smtp_host, "smtp.test");  // the ordinary account is untouched
}

TEST_F(MailApp, TestMailFromThePages) {
  REQUIRE_LAB();
  auto c = f.signed_in();
  std::string port = std::to_string(lab.port("starttls"));
  // A missing sender: the rest is saved, then the incomplete-settings error.
  auto r = apptest::answer_after_job(c, c.post_form("/email/config", {{"smtp_host", "127.0.0.1"}, {"smtp_port", port}, {"username", "mario"},
                                         {"password", "Segreto-1"}, {"use_tls", "on"}, {"action", "test"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Configurazione SMTP incompleta. Compila tutti i campi necessari e salva prima di inviare il test."),
            std::string::npos);
  EXPECT_EQ(stored().smtp_host, "127.0.0.1");
  EXPECT_TRUE(lab.messages().empty());

  r = apptest::answer_after_job(c, c.post_form("/email/config", {{"smtp_host", "127.0.0.1"}, {"smtp_port", port}, {"username", "mario"},
                                    {"from_address", "studio@test.it"}, {"use_tls", "on"}, {"action", "test"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Email di prova inviata correttamente all&#39;indirizzo dell&#39;amministratore."),
            std::string::npos);
  Json m = lab.only_message();
  EXPECT_EQ(rcpts(m), std::vector<std::string>{apptest::kAdminEmail});
  EXPECT_EQ(m["login"], "mario");
  EXPECT_EQ(m["subject"], "Novatrio - Email di prova configurazione SMTP");
  EXPECT_EQ(payload(m["parts"][0]),
            "Questa è una email di prova inviata da Novatrio.\n\nSe la stai leggendo, la configurazione SMTP è corretta."
            "\n\nCordiali saluti,\nNovatrio");

  // A refused login is reported under the page's heading; the settings stay saved.
  r = apptest::answer_after_job(c, c.post_form("/email/config", {{"smtp_host", "127.0.0.1"}, {"smtp_port", port}, {"username", "mario"},
                                    {"password", "sbagliata"}, {"from_address", "studio@test.it"}, {"use_tls", "on"},
                                    {"action", "test"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<div>L&#39;email di prova non è stata inviata.</div>\n  <div>Il server di posta «127.0.0.1» "
                        "ha rifiutato l&#39;accesso: verifica nome utente e password nelle impostazioni.</div>\n  "
                        "<div>Risposta del server: 535 5.7.8 Authentication credentials invalid</div>"),
            std::string::npos) << r.body;
  EXPECT_EQ(novatrio::decrypt_text(*f.app, *stored().password_encrypted), "sbagliata");

  // A token of another key: unreadable password.
  auto s = stored();
  s.password_encrypted = other_key_token("Segreto-1");
  update(s);
  r = apptest::answer_after_job(c, c.post_form("/email/config", {{"smtp_host", "127.0.0.1"}, {"smtp_port", port}, {"username", "mario"},
                                    {"from_address", "studio@test.it"}, {"action", "test"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Impossibile leggere la password SMTP. Verifica e salva nuovamente la configurazione."),
            std::string::npos);

  // The PEC test mail goes to the administrator's ordinary address.
  lab.clear();
  r = apptest::answer_after_job(c, c.post_form("/pec/config", {{"pec_smtp_host", "127.0.0.1"}, {"pec_smtp_port", std::to_string(lab.port("ssl"))},
                                  {"pec_username", "mario"}, {"pec_password", "Segreto-1"},
                                  {"pec_from_address", "studio@pec.test"}, {"pec_use_ssl", "on"}, {"action", "test"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Email di prova PEC inviata correttamente"), std::string::npos);
  m = lab.only_message();
  EXPECT_TRUE(m["tls"]);
  EXPECT_EQ(m["mail_from"], "studio@pec.test");
  EXPECT_EQ(m["subject"], "Novatrio - Email di prova configurazione PEC");
  EXPECT_EQ(payload(m["parts"][0]),
            "Questa è una email di prova inviata da Novatrio tramite PEC.\n\nSe la stai leggendo, la configurazione PEC "
            "è corretta.\n\nCordiali saluti,\nNovatrio");
}

TEST_F(MailApp, AccountingSettingsPage) {
  auto c = f.signed_in();
  EXPECT_EQ(f.client().get("/contabilita/email_config").status, 303);
  auto r = c.get("/contabilita/email_config");
  EXPECT_EQ(r.status, 200);
  auto s = stored();
  EXPECT_EQ(s.smtp_host, "");
  EXPECT_EQ(s.smtp_port, 587);
  EXPECT_TRUE(s.use_tls);
  s.use_ssl = true;
  update(s);
  EXPECT_EQ(c.post_form("/contabilita/email_config", {{"smtp_port", "abc"}}).status, 422);
  r = c.post_form("/contabilita/email_config",
                  {{"smtp_server", " smtp.test "}, {"password", " p "}, {"sender_email", " s@test.it "}});
  EXPECT_EQ(r.status, 200);
  s = stored();
  EXPECT_EQ(s.smtp_host, "smtp.test");
  EXPECT_EQ(s.smtp_port, 587);
  EXPECT_FALSE(s.use_tls);
  EXPECT_TRUE(s.use_ssl);  // left as it was
  EXPECT_EQ(s.username, "");
  EXPECT_EQ(s.from_address, "s@test.it");
  EXPECT_EQ(novatrio::decrypt_text(*f.app, *s.password_encrypted), " p ");  // as sent
}

// The visitor always gets the generic answer: a failure is reported to the
// server log and the operation log, not to whoever typed the address.
TEST_F(MailApp, ForgottenPassword) {
  REQUIRE_LAB();
  auto anon = f.client();
  EXPECT_EQ(anon.get("/password/forgot").status, 200);
  const std::string generic = "Se l&#39;indirizzo è registrato, riceverai a breve una email con una password temporanea.";
  auto r = anon.post_form("/password/forgot", {{"email", "   "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Inserisci un indirizzo email."), std::string::npos);
  f.signed_in();  // creates the administrator
  auto& throttles = f.app->throttles;
  // Only a stored temporary password ends the user's other access.
  auto revoked = std::make_shared<std::atomic<int>>(0);
  f.app->user_access_revoked_hooks.push_back([revoked](std::int64_t id) {
    if (id == 1) ++*revoked;
  });
  auto request = [&](const std::string& email) {
    auto reply = anon.post_form("/password/forgot", {{"email", email}});
    f.app->jobs.wait_idle();
    EXPECT_EQ(reply.status, 200) << email;
    EXPECT_NE(reply.body.find(generic), std::string::npos) << email;
  };
  auto failures_logged = [&] {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM log_operazioni WHERE azione = 'reset_password_non_inviato'");
  };

  // No mail settings, then a mail server that does not answer: the same
  // answer, the password unchanged, each failure logged.
  request(apptest::kAdminEmail);
  EXPECT_EQ(failures_logged(), 1);
  auto s = configure("plain", false, false);
  s.smtp_port = lab.closed_port();
  update(s);
  throttles.reset_by_email.clear(apptest::kAdminEmail);
  request(apptest::kAdminEmail);
  EXPECT_EQ(failures_logged(), 2);
  f.signed_in();
  EXPECT_EQ(*revoked, 0);

  s.smtp_port = lab.port("plain");
  update(s);
  for (const char* unknown : {"nessuno@test.it", "ADMIN@studio.test"}) request(unknown);
  EXPECT_TRUE(lab.messages().empty());

  throttles.reset_by_email.clear(apptest::kAdminEmail);
  request(std::string("  ") + apptest::kAdminEmail + " ");
  Json m = lab.only_message();
  EXPECT_EQ(rcpts(m), std::vector<std::string>{apptest::kAdminEmail});
  std::string body = payload(m["parts"][0]);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(body, found, std::regex("Nuova password temporanea: ([A-Za-z0-9]+)\n"))) << body;
  std::string temp = found[1];
  EXPECT_EQ(temp.size(), 10u);
  EXPECT_NO_THROW(f.signed_in(apptest::kAdminEmail, temp));
  EXPECT_THROW(f.signed_in(apptest::kAdminEmail, apptest::kAdminPassword), std::runtime_error);
  EXPECT_EQ(*revoked, 1);

  // One reset per address per quarter of an hour: a second request sends nothing.
  request(apptest::kAdminEmail);
  EXPECT_EQ(lab.messages().size(), 1u);
  EXPECT_NO_THROW(f.signed_in(apptest::kAdminEmail, temp));
}

// Ten requests from one client per hour; past them even a fresh address
// gets the answer and nothing else.
TEST_F(MailApp, ForgottenPasswordRequestsPerClientAreLimited) {
  REQUIRE_LAB();
  f.signed_in();
  configure("plain", false, false);
  auto anon = f.client();
  for (int i = 0; i < 10; ++i) anon.post_form("/password/forgot", {{"email", "nessuno" + std::to_string(i) + "@x.it"}});
  auto r = anon.post_form("/password/forgot", {{"email", apptest::kAdminEmail}});
  f.app->jobs.wait_idle();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(lab.messages().empty());
  EXPECT_NO_THROW(f.signed_in());
}

// ---- Fee notes and invoices mailed to the client ----

namespace {

// Stands in for the converter: the "PDF" carries the page it was made from.
struct PageAsPdf : platform::pdf::PdfRenderer {
  std::string render(const std::string& html, const std::filesystem::path&) override { return "%PDF-fake\n" + html; }
};

struct DocumentMail : MailApp {
  testkit::Client c = f.signed_in();

  DocumentMail() { f.app->pdf = std::make_shared<PageAsPdf>(); }

  // The send runs as a job: its answer is the job's end.
  testkit::Reply send(const std::string& path) { return apptest::answer_after_job(c, c.post_form(path, {})); }

  std::int64_t persona(std::optional<std::string> email) {
    novatrio::Persona p;
    p.cognome = "Rossi";
    p.nome = "Mario";
    p.email = email;
    auto db = f.db();
    novatrio::persone_table().insert(db, p);
    db.commit();
    return p.id;
  }
  std::int64_t documento(const char* tipo, std::int64_t numero, std::optional<std::int64_t> anno,
                         std::optional<std::int64_t> persona_id) {
    novatrio::DocumentoOnorario d;
    d.tipo = tipo;
    d.stato = "bozza";
    d.numero = numero;
    d.anno = anno;
    d.data_documento = platform::util::Date(2025, 11, 15);
    d.persona_id = persona_id;
    d.totale = *platform::money::Decimal::parse("1229.12");
    auto db = f.db();
    novatrio::documenti_onorari_table().insert(db, d);
    db.commit();
    return d.id;
  }
};

}  // namespace

TEST_F(DocumentMail, InvoiceAndFeeNoteGoToTheClientWithTheirPdf) {
  REQUIRE_LAB();
  configure("plain", false, false);
  auto cliente = persona("cliente@test.it");
  struct Case {
    const char* tipo;
    std::optional<std::int64_t> anno;
    const char *base, *subject, *filename, *title;
  };
  const Case cases[] = {
      {"fattura", std::nullopt, "/contabilita/fatture/", "Fattura n. 12/ del 15/11/2025", "fattura_12_.pdf",
       "Fattura n. 12"},
      {"fattura", 2025, "/contabilita/fatture/", "Fattura n. 12/2025 del 15/11/2025", "fattura_12_2025.pdf",
       "Fattura n. 12/2025"},
      {"parcella", 2025, "/contabilita/parcelle/", "Parcella n. 12 del 15/11/2025", "parcella_12.pdf",
       "Parcella n. 12/2025"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.subject);
    lab.clear();
    auto id = std::to_string(documento(k.tipo, 12, k.anno, cliente));
    EXPECT_NE(c.get(k.base + id).body.find("Invia per email"), std::string::npos);
    auto r = send(k.base + id + "/send_email");
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("location"), k.base + id);
    Json m = lab.only_message();
    EXPECT_EQ(rcpts(m), std::vector<std::string>{"cliente@test.it"});
    EXPECT_EQ(m["subject"], k.subject);
    ASSERT_EQ(m["parts"].size(), 2u);
    EXPECT_EQ(m["parts"][1]["type"], "application/pdf");
    EXPECT_EQ(m["parts"][1]["filename"], k.filename);
    std::string pdf = payload(m["parts"][1]);
    EXPECT_EQ(pdf.rfind("%PDF-fake", 0), 0u);
    EXPECT_NE(pdf.find(k.title), std::string::npos);
  }
}

TEST_F(DocumentMail, RefusalsAndMailFailures) {
  REQUIRE_LAB();
  auto senza_email = persona(std::nullopt);
  auto con_email = persona("cliente@test.it");
  for (const char* base : {"/contabilita/fatture/", "/contabilita/parcelle/"}) {
    SCOPED_TRACE(base);
    const char* tipo = std::string(base) == "/contabilita/fatture/" ? "fattura" : "parcella";
    for (auto who : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{senza_email}}) {
      auto r = send(base + std::to_string(documento(tipo, 1, 2025, who)) + "/send_email");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json()["detail"], "La persona associata non ha un indirizzo email.");
    }
    const std::string path = base + std::to_string(documento(tipo, 2, 2025, con_email)) + "/send_email";
    auto db = f.db();
    db.exec("DELETE FROM email_settings");
    db.commit();
    auto r = send(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"], "Impostazioni email mancanti o incomplete. Configura SMTP nella sezione dedicata.");

    auto s = configure("plain", false, false);
    s.smtp_port = lab.closed_port();
    update(s);
    r = send(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(starts_with(r.json()["detail"].get<std::string>(),
                            "L'email non è stata inviata.\nIl server di posta «127.0.0.1» non è raggiungibile"))
        << r.json()["detail"];
  }
  EXPECT_TRUE(lab.messages().empty());
}

// A mail server that takes the connection and never says a word: the job
// shows it is sending meanwhile and ends within the mail timeout.
TEST_F(DocumentMail, ASilentMailServerEndsTheSendWithinTheTimeout) {
  REQUIRE_LAB();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel completes the handshake; nobody answers
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto s = configure("plain", false, false);
  s.smtp_port = ntohs(addr.sin_port);
  update(s);
  es::set_timeout(std::chrono::seconds(2));
  auto id = std::to_string(documento("fattura", 4, 2025, persona("cliente@test.it")));

  auto t0 = std::chrono::steady_clock::now();
  auto started = c.post_form("/contabilita/fatture/" + id + "/send_email", {});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // the request does not wait
  auto job = apptest::finish_started(c, started);
  auto took = std::chrono::steady_clock::now() - t0;
  es::set_timeout(std::chrono::seconds(30));
  ::close(listener);

  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  ASSERT_FALSE(job.seen.empty());
  EXPECT_EQ(job.seen.back()["label"], "Invio dell'email a cliente@test.it");
  EXPECT_EQ(job.status["state"], "failed");
  EXPECT_EQ(job.status["error"],
            "L'email non è stata inviata.\nIl server di posta «127.0.0.1» non ha risposto entro 2 secondi: riprova più "
            "tardi o verifica le impostazioni.");
  EXPECT_EQ(job.page.status, 500);
  EXPECT_NE(job.page.body.find("href=\"/contabilita/fatture/" + id + "\">Torna al documento</a>"), std::string::npos);
  EXPECT_TRUE(lab.messages().empty());
}

// ---- Addresses that would inject commands into the SMTP dialogue ----

TEST_F(DocumentMail, ForgedClientAddressSendsNothing) {
  REQUIRE_LAB();
  configure("plain", false, false);
  auto forged = persona(std::string(kForged));  // stored past the form, as an import could
  for (const char* base : {"/contabilita/fatture/", "/contabilita/parcelle/"}) {
    const char* tipo = std::string(base) == "/contabilita/fatture/" ? "fattura" : "parcella";
    auto r = send(base + std::to_string(documento(tipo, 3, 2025, forged)) + "/send_email");
    EXPECT_EQ(r.status, 500) << base;
    EXPECT_TRUE(starts_with(r.json()["detail"].get<std::string>(),
                            "L'email non è stata inviata.\nL'indirizzo del destinatario «"))
        << r.json()["detail"];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(lab.messages().empty());
}

TEST_F(MailApp, ForgedUserAddressGetsNoPasswordMail) {
  REQUIRE_LAB();
  configure("plain", false, false);
  {
    auto db = f.db();
    novatrio::Utente u;
    u.email = kForged;
    u.password_hash = novatrio::hash_password("Collega-1");
    novatrio::utenti_table().insert(db, u);
    db.commit();
  }
  // Anyone can ask, without signing in.
  auto r = f.client().post_form("/password/forgot", {{"email", kForged}});
  f.app->jobs.wait_idle();
  EXPECT_EQ(r.status, 200);  // the failure goes to the logs, never to the visitor
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(lab.messages().empty());
  EXPECT_NO_THROW(f.signed_in(kForged, "Collega-1"));  // the password is unchanged
}

TEST_F(MailApp, PeopleFormRefusesControlCharactersInAddresses) {
  auto c = f.signed_in();
  auto count = [&] {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone");
  };
  struct Case {
    const char* field;
    std::string value;
    const char* message;
  } cases[] = {
      {"email", kForged, "Il campo «E-mail» contiene caratteri non ammessi."},
      {"email", "a@test.it\n", "Il campo «E-mail» contiene caratteri non ammessi."},
      {"pec", "a@pec.test\r\nBcc: x@test.it", "Il campo «PEC» contiene caratteri non ammessi."},
      {"pec", std::string("a@pec.test\0", 11), "Il campo «PEC» contiene caratteri non ammessi."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.field);
    auto before = count();
    auto r = c.post_form("/persone/new", {{"cognome", "Verdissimi"}, {k.field, k.value}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(k.message), std::string::npos);
    EXPECT_NE(r.body.find("value=\"Verdissimi\""), std::string::npos);  // what was typed comes back
    EXPECT_EQ(count(), before);
  }
  // Editing a stored person: refused, the stored values stay.
  auto r = c.post_form("/persone/new", {{"cognome", "Neri"}, {"email", "neri@test.it"}});
  ASSERT_EQ(r.status, 303);
  std::string edit = r.header("location")->substr(0, r.header("location")->find('?'));
  r = c.post_form(edit, {{"cognome", "Neri Bis"}, {"email", "neri@test.it"}, {"pec", "p@pec.test\r\nDATA"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Il campo «PEC» contiene caratteri non ammessi."), std::string::npos);
  auto db = f.db();
  EXPECT_EQ(db.scalar<std::string>("SELECT cognome FROM persone WHERE email = 'neri@test.it'"), "Neri");
  // A display name is no control character.
  r = c.post_form(edit, {{"cognome", "Neri"}, {"email", "Studio Neri <neri@test.it>"}});
  EXPECT_EQ(r.status, 303);
}

TEST_F(MailApp, SettingsPagesRefuseControlCharactersInSenders) {
  auto c = f.signed_in();
  c.post_form("/email/config", {{"smtp_host", "smtp.test"}, {"from_address", "studio@test.it"}});
  c.post_form("/pec/config", {{"pec_smtp_host", "pec.test"}, {"pec_from_address", "studio@pec.test"}});
  struct Case {
    const char* path;
    const char* field;
    const char* message;
  } cases[] = {
      {"/email/config", "from_address", "Il campo «Mittente» contiene caratteri non ammessi."},
      {"/pec/config", "pec_from_address", "Il campo «Indirizzo PEC mittente» contiene caratteri non ammessi."},
      {"/contabilita/email_config", "sender_email", "Il campo «Mittente» contiene caratteri non ammessi."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.post_form(k.path, {{"smtp_host", "altro.test"}, {"pec_smtp_host", "altro.test"},
                                  {"smtp_server", "altro.test"}, {k.field, "studio@test.it>\r\nRSET"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(k.message), std::string::npos) << r.body;
    auto s = stored();
    EXPECT_EQ(s.smtp_host, "smtp.test");  // nothing saved
    EXPECT_EQ(s.from_address, "studio@test.it");
    EXPECT_EQ(s.pec_smtp_host, "pec.test");
    EXPECT_EQ(s.pec_from_address, "studio@pec.test");
  }
}

TEST_F(MailApp, SendersWithADisplayNameFromTheSettings) {
  REQUIRE_LAB();
  auto c = f.signed_in();
  // The settings pages store the sender as typed, and their test mails go out.
  auto r = apptest::answer_after_job(c, c.post_form("/email/config", {{"smtp_host", "127.0.0.1"}, {"smtp_port", std::to_string(lab.port("plain"))},
                                         {"username", "mario"}, {"password", "Segreto-1"},
                                         {"from_address", "Studio Legale <studio@test.it>"}, {"action", "test"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored().from_address, "Studio Legale <studio@test.it>");
  Json m = lab.only_message();
  EXPECT_EQ(m["mail_from"], "studio@test.it");
  EXPECT_EQ(m["from"], Json::parse(R"([["Studio Legale", "studio@test.it"]])"));

  lab.clear();
  r = apptest::answer_after_job(c, c.post_form("/pec/config", {{"pec_smtp_host", "127.0.0.1"}, {"pec_smtp_port", std::to_string(lab.port("ssl"))},
                                  {"pec_username", "mario"}, {"pec_password", "Segreto-1"},
                                  {"pec_from_address", "Studio Città PEC <studio@pec.test>"}, {"pec_use_ssl", "on"},
                                  {"action", "test"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  m = lab.only_message();
  EXPECT_EQ(m["mail_from"], "studio@pec.test");
  EXPECT_EQ(m["from"], Json::parse(R"([["Studio Città PEC", "studio@pec.test"]])"));

  // The ready-made mails too.
  lab.clear();
  {
    auto db = f.db();
    es::send_password_reset_email(*f.app, db, "utente@test.it", "Anna Neri", "Abc123XYZ0");
  }
  m = lab.only_message();
  EXPECT_EQ(m["mail_from"], "studio@test.it");
  EXPECT_EQ(header(m, "From"), "Studio Legale <studio@test.it>");
}
