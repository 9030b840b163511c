// «Invia per email» of every kind of fee document through a real SMTP server
// on loopback: a delivery says so on the page that follows and records its
// date on the document; a refused one records nothing.
#include <gtest/gtest.h>

#include "app/accounting/contabilita.h"
#include "app/core/crypto_store.h"
#include "app/core/database.h"
#include "app/core/render.h"
#include "app/mail/models_email.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "jobs_support.h"
#include "smtp_lab.h"
#include "upgrade_support.h"

namespace {

using contabilita_test::D;
using contabilita_test::has;
using novatrio::DocumentoOnorario;
using platform::util::Date;

struct InvioEmail : ::testing::Test {
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();

  void configure(int port) {
    novatrio::EmailSettings s;
    s.smtp_host = "127.0.0.1";
    s.smtp_port = port;
    s.use_tls = false;
    s.use_ssl = false;
    s.username = "mario";
    s.password_encrypted = novatrio::encrypt_text(*f.app, "Segreto-1");
    s.from_address = "studio@test.it";
    auto db = f.db();
    novatrio::email_settings_table().insert(db, s);
    db.commit();
  }

  DocumentoOnorario stored(std::int64_t id) {
    auto db = f.db();
    return *novatrio::documenti_onorari_table().get(db, id);
  }
};

TEST_F(InvioEmail, ADeliverySaysSoAndRecordsItsDate) {
  REQUIRE_LAB();
  if (!f.app->pdf) GTEST_SKIP() << "weasyprint not installed";
  configure(lab.port("plain"));
  const std::string oggi = platform::util::format_it(platform::util::local_today());
  struct Case {
    const char* tipo;
    const char* base;
    const char* email;  // the client's address
    bool delivered;
  };
  const Case cases[] = {
      {novatrio::documento_tipo::parcella, "/contabilita/parcelle", "cliente@test.it", true},
      {novatrio::documento_tipo::fattura, "/contabilita/fatture", "cliente@test.it", true},
      {novatrio::documento_tipo::nota_credito, "/contabilita/note_credito", "cliente@test.it", true},
      {novatrio::documento_tipo::fattura, "/contabilita/fatture", "rifiuta@test.it", false},  // the server refuses it
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.tipo) + " to " + k.email);
    lab.clear();
    DocumentoOnorario d;
    d.numero = 5;
    d.anno = 2025;
    d.data_documento = Date(2025, 4, 2);
    d.totale = D("100.00");
    d.persona_id = contabilita_test::insert_persona(f, "Rossi", "Mario", true, std::string(k.email));
    const std::int64_t id = contabilita_test::insert_documento(f, d, k.tipo);
    const std::string page = std::string(k.base) + "/" + std::to_string(id);
    EXPECT_TRUE(has(c.get(page).body, "id=\"email-inviata\">—</dd>"));

    auto r = apptest::answer_after_job(c, c.post_form(page + "/send_email", {}));
    if (!k.delivered) {
      EXPECT_EQ(r.status, 500);
      EXPECT_FALSE(stored(id).email_inviata_il);
      EXPECT_FALSE(c.cookie(novatrio::kFlashCookie));
      EXPECT_TRUE(has(c.get(page).body, "id=\"email-inviata\">—</dd>"));
      continue;
    }
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("location"), page);
    EXPECT_TRUE(stored(id).email_inviata_il);
    EXPECT_EQ(lab.only_message()["rcpt_tos"], platform::Json::array({k.email}));
    auto shown = c.get(page);
    EXPECT_TRUE(has(shown.body, std::string("Email inviata a ") + k.email + ".")) << shown.body.substr(0, 3000);
    EXPECT_TRUE(has(shown.body, "id=\"email-inviata\">il " + oggi + "</dd>"));
    // The notice is said once; the date stays.
    auto again = c.get(page);
    EXPECT_FALSE(has(again.body, "Email inviata a "));
    EXPECT_TRUE(has(again.body, "id=\"email-inviata\">il " + oggi + "</dd>"));
  }
}

}  // namespace

namespace {

TEST(InvioUpgrade, ADatabaseFromBeforeGetsTheColumnsOfWhatWasSent) {
  testkit::TempDir tmp;
  novatrio::Database db(tmp.path() / "novatrio.db");
  apptest::upgrade_from(
      db,
      "ALTER TABLE documenti_onorari DROP COLUMN sdi_inviata_il;"
      "ALTER TABLE documenti_onorari DROP COLUMN sdi_progressivo;"
      "ALTER TABLE documenti_onorari DROP COLUMN sdi_nome_file;"
      "ALTER TABLE documenti_onorari DROP COLUMN email_inviata_il;"
      "INSERT INTO documenti_onorari (id, tipo, stato, numero, anno) VALUES (1, 'fattura', 'bozza', 3, 2024);");
  auto s = db.session();
  auto d = novatrio::documenti_onorari_table().get(s, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->numero, std::optional<std::int64_t>(3));
  EXPECT_FALSE(d->sdi_inviata_il || d->sdi_progressivo || d->sdi_nome_file || d->email_inviata_il);
  d->sdi_progressivo = "00007";
  novatrio::documenti_onorari_table().update(s, *d);
  s.commit();
  EXPECT_EQ(novatrio::documenti_onorari_table().get(s, 1)->sdi_progressivo, std::optional<std::string>("00007"));
}

}  // namespace
