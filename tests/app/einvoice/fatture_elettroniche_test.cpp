// The electronic invoice from the invoice page: the XML download, the
// transmission by PEC through a real SMTP server on loopback, and every
// outcome on the detail page.
#include <gtest/gtest.h>

#include <functional>

#include "app/accounting/contabilita.h"
#include "app/core/crypto_store.h"
#include "app/mail/models_email.h"
#include "app/einvoice/fatturapa.h"
#include "app_fixture.h"
#include "jobs_support.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"
#include "smtp_lab.h"

namespace {

namespace fp = novatrio::fatturapa;
using namespace fatturapa_test;
using contabilita_test::has;
using platform::Json;

class FattureElettroniche : public OfficeTest {
 protected:
  Persona cliente = client();
  std::int64_t id = 0;

  void SetUp() override {
    OfficeTest::SetUp();
    DocumentoOnorario d = invoice(settings);
    d.id = 0;
    d.persona_id = store_persona(f, cliente);
    id = contabilita_test::insert_documento(f, d, novatrio::documento_tipo::fattura);
  }

  void update_invoice(const std::function<void(DocumentoOnorario&)>& change) {
    auto db = f.db();
    DocumentoOnorario d = *novatrio::documenti_onorari_table().get(db, id);
    change(d);
    novatrio::documenti_onorari_table().update(db, d);
    db.commit();
  }

  // The PEC account on one server of the lab.
  void configure_pec(int port, const std::string& password) {
    novatrio::EmailSettings s;
    s.pec_smtp_host = "127.0.0.1";
    s.pec_smtp_port = port;
    s.pec_use_tls = true;
    s.pec_username = "mario";
    s.pec_password_encrypted = novatrio::encrypt_text(*f.app, password);
    s.pec_from_address = "studio@pec.test";
    auto db = f.db();
    novatrio::email_settings_table().insert(db, s);
    db.commit();
  }

  DocumentoOnorario stored() {
    auto db = f.db();
    return *novatrio::documenti_onorari_table().get(db, id);
  }

  std::string base() const { return "/contabilita/fatture/" + std::to_string(id); }
  testkit::Reply download() { return c.get(base() + "/xml"); }
  // The transmission runs as a job: its answer is the job's end.
  testkit::Reply send() { return apptest::answer_after_job(c, c.post_form(base() + "/invia_pec", {})); }
};

TEST_F(FattureElettroniche, DownloadShowsTheNextProgressiveWithoutTakingIt) {
  auto r = download();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/xml");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"IT_01234567890_FPR_12-2025.xml\"");
  EXPECT_EQ(texts(r.body, "//ProgressivoInvio"), Texts{"00001"});
  EXPECT_EQ(texts(r.body, "//DettaglioPagamento/ImportoPagamento"), Texts{"1229.12"});
  expect_valid_file(r.body, stored());
  EXPECT_EQ(download().body, r.body);  // nothing consumed
}

TEST_F(FattureElettroniche, DownloadRefusals) {
  DocumentoOnorario nota;
  nota.numero = 1;
  const std::int64_t parcella = contabilita_test::insert_documento(f, nota, novatrio::documento_tipo::parcella);
  for (const std::string& path :
       {std::string("/contabilita/fatture/999/xml"), "/contabilita/fatture/" + std::to_string(parcella) + "/xml"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json()["detail"], "Fattura non trovata.") << path;
  }

  settings.partita_iva = " ";
  save_settings();
  auto r = download();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"],
            "Errore nella generazione dell'XML FatturaPA: Dati studio incompleti: Partita IVA dello studio. Completa "
            "le impostazioni contabilità.");
  settings = office();
  save_settings();
  update_invoice([](DocumentoOnorario& d) { d.persona_id.reset(); });
  r = download();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Errore nella generazione dell'XML FatturaPA: La fattura non ha un cliente associato.");
}

TEST_F(FattureElettroniche, DetailPageOffersTheFileAndTheTransmission) {
  // Without a PEC account the button is off, with the reason and the way to fix it.
  auto page = c.get(base());
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "href=\"" + base() + "/xml\" id=\"scarica-xml\">Scarica XML</a>"));
  EXPECT_TRUE(has(page.body, " disabled aria-describedby=\"invia-pec-motivo\">Invia allo SdI via PEC</button>"));
  EXPECT_TRUE(has(page.body, "Configurazione email non trovata nel database."));
  EXPECT_TRUE(has(page.body, "<a href=\"/pec/config\""));

  configure_pec(25, "Segreto-1");
  settings.pec_destinataria_sdi = "sdi&co@pec.test";
  save_settings();
  page = c.get(base());
  EXPECT_TRUE(has(page.body, "id=\"invia-pec\">Invia allo SdI via PEC</button>"));
  EXPECT_FALSE(has(page.body, "id=\"invia-pec-motivo\""));
  // The confirmation names the intake address; it is read from an attribute,
  // never written into the script.
  EXPECT_TRUE(has(page.body,
                  "data-conferma=\"Inviare la fattura 12/2025 allo SdI via PEC all'indirizzo sdi&amp;co@pec.test?\""));
  EXPECT_TRUE(has(page.body, "onsubmit=\"return confirm(this.dataset.conferma);\""));
}

TEST_F(FattureElettroniche, SendTakesTheProgressiveAndReportsOnThePage) {
  REQUIRE_LAB();
  configure_pec(lab.port("starttls"), "Segreto-1");
  settings.pec_destinataria_sdi = "sdi&co@pec.test";
  save_settings();
  const std::string shown = download().body;

  auto r = send();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body,
                  "Fattura elettronica n. 12/2025 inviata con successo via PEC allo SdI all'indirizzo "
                  "<strong>sdi&amp;co@pec.test</strong>."))
      << r.body;
  EXPECT_TRUE(has(r.body, "<h1 class=\"h3 mb-0\">Fattura 12/2025</h1>"));  // the detail page
  Json m = lab.only_message();
  EXPECT_EQ(m["rcpt_tos"], Json::array({"sdi&co@pec.test"}));
  EXPECT_EQ(m["subject"], "Fattura elettronica n. 12/2025");
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(smtp_lab::payload(m["parts"][0]),
            "In allegato la fattura elettronica in formato XML conforme al tracciato FatturaPA.\n\n"
            "Il messaggio è stato generato automaticamente da Novatrio.\n");
  EXPECT_EQ(m["parts"][1]["type"], "application/xml");
  EXPECT_EQ(m["parts"][1]["filename"], "IT01234567890_00001.xml");
  const std::string first = smtp_lab::payload(m["parts"][1]);
  EXPECT_EQ(first, shown);  // the download showed the file that was then sent
  expect_valid_file(first, stored());

  lab.clear();
  ASSERT_EQ(send().status, 200);
  Json again = lab.only_message();
  EXPECT_EQ(again["parts"][1]["filename"], "IT01234567890_00002.xml");
  const std::string second = smtp_lab::payload(again["parts"][1]);
  EXPECT_EQ(texts(second, "//ProgressivoInvio"), Texts{"00002"});
  expect_valid_file(second, stored());
  EXPECT_EQ(texts(download().body, "//ProgressivoInvio"), Texts{"00003"});
  // The invoice itself is not changed by sending.
  auto db = f.db();
  EXPECT_EQ(novatrio::documenti_onorari_table().get(db, id)->stato, novatrio::documento_stato::bozza);
}

TEST_F(FattureElettroniche, ASuccessfulSendIsRecordedAndSendingAgainNamesIt) {
  REQUIRE_LAB();
  configure_pec(lab.port("starttls"), "sbagliata");
  auto page = c.get(base());
  EXPECT_FALSE(has(page.body, "id=\"sdi-inviata\""));
  const std::string oggi = platform::util::format_it(platform::util::local_today());
  const std::string first_send = "data-conferma=\"Inviare la fattura 12/2025 allo SdI via PEC all'indirizzo sdi-intake@pec.test?\"";
  EXPECT_TRUE(has(page.body, first_send));

  struct Step {
    const char* password;
    int status;
    const char* progressivo;  // recorded on the invoice; null: nothing recorded yet
  };
  const Step steps[] = {
      {"sbagliata", 500, nullptr},  // refused login: not sent, nothing recorded (00001 used up)
      {"Segreto-1", 200, "00002"},
      {"sbagliata", 500, "00002"},  // a failed resend keeps the earlier send
      {"Segreto-1", 200, "00004"},
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(std::string(k.password) + " → " + (k.progressivo ? k.progressivo : "nothing"));
    {
      auto db = f.db();
      auto s = *novatrio::first_email_settings(db);
      s.pec_password_encrypted = novatrio::encrypt_text(*f.app, k.password);
      novatrio::email_settings_table().update(db, s);
      db.commit();
    }
    auto r = send();
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 2000);
    const DocumentoOnorario d = stored();
    if (!k.progressivo) {
      EXPECT_FALSE(d.sdi_inviata_il);
      EXPECT_FALSE(has(r.body, "id=\"sdi-inviata\""));
      EXPECT_TRUE(has(r.body, first_send));
      continue;
    }
    const std::string file = std::string("IT01234567890_") + k.progressivo + ".xml";
    ASSERT_TRUE(d.sdi_inviata_il);
    EXPECT_EQ(d.sdi_progressivo, std::optional<std::string>(k.progressivo));
    EXPECT_EQ(d.sdi_nome_file, std::optional<std::string>(file));
    EXPECT_EQ(d.stato, novatrio::documento_stato::bozza);  // nothing else of it changes
    // The page answering the send already says it, as the page read afresh does.
    for (const std::string& body : {r.body, c.get(base()).body}) {
      EXPECT_TRUE(has(body, "Inviata allo SdI il " + oggi + "</span>")) << body.substr(0, 3000);
      EXPECT_TRUE(has(body, "Progressivo " + std::string(k.progressivo) + ", file " + file));
      EXPECT_TRUE(has(body, "data-conferma=\"La fattura 12/2025 è già stata inviata allo SdI il " + oggi + " (file " +
                                file + "). Inviarla di nuovo allo SdI via PEC all'indirizzo sdi-intake@pec.test?\""));
    }
  }
  EXPECT_EQ(lab.messages().size(), 2u);
}

TEST_F(FattureElettroniche, RefusedLoginIsShownOnThePage) {
  REQUIRE_LAB();
  configure_pec(lab.port("starttls"), "sbagliata");
  auto r = send();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(has(r.body,
                  " non è stata inviata allo SdI.<br>Il server di posta «127.0.0.1» ha rifiutato l&#39;accesso: "
                  "verifica nome utente e password nelle impostazioni.<br>Risposta del server: 535 5.7.8 "
                  "Authentication credentials invalid"))
      << r.body;
  EXPECT_TRUE(has(r.body, "id=\"esito-invio\">La fattura elettronica n. ")) << r.body;
  EXPECT_FALSE(has(r.body, "Errore durante"));
  EXPECT_TRUE(lab.messages().empty());
}

TEST_F(FattureElettroniche, OutcomesBeforeAnyDelivery) {
  DocumentoOnorario nota;
  const std::int64_t parcella = contabilita_test::insert_documento(f, nota, novatrio::documento_tipo::parcella);
  for (const std::string& path : {std::string("/contabilita/fatture/999/invia_pec"),
                                 "/contabilita/fatture/" + std::to_string(parcella) + "/invia_pec"}) {
    auto r = c.post_form(path, {});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json()["detail"], "Fattura non trovata.") << path;
  }

  // No PEC account: the message with the way to the PEC settings.
  auto r = send();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body,
                  "id=\"esito-invio\">Configurazione email non trovata nel database. Crea le impostazioni email "
                  "prima di procedere.<br>Vai alla <a href=\"/pec/config\" class=\"alert-link\">configurazione "
                  "PEC</a> per completare i dati prima di inviare la fattura allo SdI.</div>"))
      << r.body;

  // Office data the transmission needs, listed by label.
  settings.cap.reset();
  settings.partita_iva = "";
  save_settings();
  r = send();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body,
                  "id=\"esito-pec\">Impossibile inviare la fattura via PEC allo SdI perché alcune impostazioni "
                  "contabili obbligatorie non sono compilate:<br><ul><li>CAP</li><li>Partita IVA</li></ul>Vai alle "
                  "<a href=\"/contabilita/impostazioni\" class=\"alert-link\">Impostazioni contabilità</a> e completa "
                  "i dati richiesti.</div>"))
      << r.body;

  // A file that cannot be built: the check's message, its values escaped.
  settings = office();
  save_settings();
  {
    auto db = f.db();
    cliente.cf.reset();
    cliente.denominazione = "<b>Alfa</b> & figli";
    novatrio::persone_table().update(db, cliente);
    db.commit();
  }
  r = send();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(has(r.body,
                  "id=\"esito-pec\">Errore durante la generazione dell'XML FatturaPA: Il cliente &#39;&lt;b&gt;Alfa"
                  "&lt;/b&gt; &amp; figli&#39; non ha né Codice Fiscale né Partita IVA."))
      << r.body;
  EXPECT_FALSE(has(r.body, "<b>Alfa</b>"));
  auto db = f.db();
  // No refusal above used up a progressive.
  EXPECT_EQ(fp::generate_progressivo_invio(db, fp::Progressivo::peek), "00001");
}

}  // namespace
