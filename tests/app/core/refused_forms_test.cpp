// A refused form comes back with what was typed, the message at the top and
// beside its field, and stores nothing.
#include <gtest/gtest.h>

#include <regex>

#include "app/mail/models_email.h"
#include "app_fixture.h"

using apptest::AppFixture;

namespace {

// The <input> or <select> tag of a field, by its id.
std::string control(const std::string& html, const std::string& id) {
  std::smatch m;
  std::regex tag("<(input|select)[^>]*id=\"" + id + "\"[^>]*>");
  return std::regex_search(html, m, tag) ? m.str() : "";
}

struct Case {
  const char* name;
  const char* target;
  testkit::Fields form;
  int status;
  const char* message;               // at the top and under the field
  const char* invalid;               // the refused field's id
  std::vector<std::string> kept;     // value="…" attributes that must come back
};

}  // namespace

TEST(RefusedForms, KeepWhatWasTypedAndMarkTheField) {
  AppFixture f;
  auto c = f.signed_in();
  {
    auto db = f.db();
    novatrio::Utente other;
    other.email = "altro@studio.test";
    novatrio::utenti_table().insert(db, other);
    db.commit();
  }
  c.post_form("/pratiche/new", {{"numero", "5"}});
  const Case cases[] = {
      {"mail port", "/email/config",
       {{"smtp_host", "smtp.studio.it"}, {"smtp_port", "abc"}, {"username", "studio"}, {"from_address", "a@studio.it"}},
       400, "La porta SMTP deve essere un numero intero.", "f-smtp_port",
       {"smtp.studio.it", "abc", "studio", "a@studio.it"}},
      {"PEC port", "/pec/config", {{"pec_smtp_host", "smtps.pec.it"}, {"pec_smtp_port", "4x5"}, {"pec_username", "u"}},
       400, "La porta SMTP PEC deve essere un numero intero.", "f-pec_smtp_port", {"smtps.pec.it", "4x5"}},
      {"user e-mail taken", "/utenti/1/edit", {{"email", "altro@studio.test"}, {"cognome", "Bianchi"}, {"cap", "20100"}},
       400, "Esiste già un altro utente con questa email.", "f-email", {"altro@studio.test", "Bianchi", "20100"}},
      {"user without e-mail", "/utenti/new", {{"email", ""}, {"nome", "Lucia"}, {"citta", "Pavia"}}, 400,
       "L&#39;email è obbligatoria.", "f-email", {"Lucia", "Pavia"}},
      {"person address", "/persone/new", {{"cognome", "Verdi"}, {"pec", "p@pec.it\r\nBcc: x@y.it"}}, 400,
       "Il campo «PEC» contiene caratteri non ammessi.", "f-pec", {"Verdi"}},
      {"person name with Word's line break", "/persone/new", {{"cognome", "Ro\vssi"}, {"nome", "Anna"}}, 400,
       "Il testo contiene caratteri di controllo non ammessi.", "f-cognome", {"Anna"}},
      {"person town with a bell", "/persone/new", {{"cognome", "Verdi"}, {"citta", "Pa\avia"}}, 400,
       "Il testo contiene caratteri di controllo non ammessi.", "f-citta", {"Verdi"}},
      {"user name with Word's line break", "/utenti/new", {{"email", "lia@studio.test"}, {"cognome", "Ne\vri"}, {"nome", "Lia"}},
       400, "Il testo contiene caratteri di controllo non ammessi.", "f-cognome", {"lia@studio.test", "Lia"}},
      {"person kind", "/persone/new", {{"nome", "Anna"}, {"classificazione", "aliena"}}, 400,
       "Classificazione non valida", "f-classificazione", {"Anna"}},
      {"practice number taken", "/pratiche/new", {{"numero", "5"}}, 400, "Numero pratica 5 già esistente.", "f-numero",
       {"5"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.post_form(k.target, k.form);
    EXPECT_EQ(r.status, k.status);
    auto top = r.body.find("id=\"form-errors\"");
    ASSERT_NE(top, std::string::npos) << "no message at the top";
    EXPECT_NE(r.body.find(k.message, top), std::string::npos);
    std::string tag = control(r.body, k.invalid);
    EXPECT_NE(tag.find("is-invalid"), std::string::npos) << tag;
    EXPECT_NE(tag.find("aria-describedby=\""), std::string::npos) << tag;
    auto beside = r.body.find("id=\"" + std::string(k.invalid) + "-error\"");
    ASSERT_NE(beside, std::string::npos) << "no message beside the field";
    EXPECT_NE(r.body.find(k.message, beside), std::string::npos);
    for (const auto& v : k.kept) EXPECT_NE(r.body.find("value=\"" + v + "\""), std::string::npos) << v;
  }
  // Nothing of the refused posts was stored.
  auto db = f.db();
  EXPECT_FALSE(novatrio::first_email_settings(db)->smtp_host.has_value());
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone"), 0);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti WHERE cognome = 'Bianchi' OR nome = 'Lia'"), 0);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratiche"), 1);
}

TEST(RefusedForms, TheTestMailNamesTheFieldsItStillNeeds) {
  AppFixture f;
  auto c = f.signed_in();
  auto r = c.post_form("/email/config", {{"smtp_host", "smtp.studio.it"}, {"smtp_port", "587"}, {"action", "test"}});
  EXPECT_EQ(r.status, 400);
  for (const char* id : {"f-username", "f-password", "f-from_address"})
    EXPECT_NE(control(r.body, id).find("is-invalid"), std::string::npos) << id;
  for (const char* id : {"f-smtp_host", "f-smtp_port"})
    EXPECT_EQ(control(r.body, id).find("is-invalid"), std::string::npos) << id;
}

TEST(RefusedForms, TheSignInPageKeepsTheAddressAndPortsHelpTheKeyboard) {
  AppFixture f;
  auto c = f.client();
  c.get("/login");
  auto r = c.post_form("/login", {{"email", "  nessuno@studio.test "}, {"password", "sbagliata"}});
  EXPECT_EQ(r.status, 400);
  std::string email = control(r.body, "login-email");
  EXPECT_NE(email.find("value=\"nessuno@studio.test\""), std::string::npos) << email;
  EXPECT_EQ(email.find("autofocus"), std::string::npos) << "the focus goes to the password";
  EXPECT_NE(control(r.body, "login-password").find("autofocus"), std::string::npos);

  auto admin = f.signed_in();
  for (const char* page : {"/email/config", "/pec/config", "/contabilita/email_config"}) {
    auto p = admin.get(page);
    std::string id = std::string(page) == "/pec/config" ? "f-pec_smtp_port" : "f-smtp_port";
    std::string port = control(p.body, id);
    EXPECT_NE(port.find("inputmode=\"numeric\""), std::string::npos) << page << ": " << port;
    EXPECT_NE(port.find("pattern=\"[0-9]*\""), std::string::npos) << page << ": " << port;
  }
}
