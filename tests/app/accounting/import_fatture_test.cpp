// The invoice import: entries marked as invoices at any depth, duplicates
// among the invoices stored before, amounts and texts as exported, and the
// upload route's counts and refusals.
#include "app/accounting/import_fatture.h"

#include <gtest/gtest.h>

#include "app/registry/import_xml.h"
#include "app/accounting/models_contabilita.h"
#include "import_support.h"

namespace {

using apptest::AppFixture;
using import_test::count;
using import_test::upload;
using novatrio::DocumentoOnorario;

constexpr const char* kRoute = "/contabilita/fatture/import_xml";

std::string documento(const std::string& fattura, const std::string& numero, const std::string& data,
                      const std::string& rest = {}) {
  return "<documento><fattura>" + fattura + "</fattura><numero>" + numero + "</numero><data>" + data + "</data>" +
         rest + "</documento>";
}

novatrio::FattureImport run(AppFixture& f, const std::string& xml) {
  auto db = f.db();
  return novatrio::_import_fatture_from_xml(db, xml);
}

std::vector<DocumentoOnorario> invoices(AppFixture& f) {
  auto db = f.db();
  return novatrio::documenti_onorari_table().select(db, "ORDER BY id");
}

std::string dec(const std::optional<platform::money::Decimal>& d) { return d ? d->to_fixed(2) : "vuoto"; }

TEST(ImportFatture, InvoicesAtAnyDepthFeeNotesIgnored) {
  AppFixture f;
  auto n = run(f,
               "<documento><fattura>1</fattura><numero>99</numero>"  // the root itself is not an entry
               "<anni><anno><documenti>" +
                   documento("1", "1", "2024-01-10") + documento("0", "2", "2024-01-11") + "</documenti></anno>" +
                   documento(" 1 ", "3", "2024-02-01") + "</anni>" + documento("", "4", "2024-02-02") +
                   documento("si", "5", "2024-02-03") +
                   "<documento><fattura>1</fattura><numero>7</numero><data>2024-12-31</data>" +
                   documento("0", "8", "2024-03-01") + "</documento></documento>");
  EXPECT_EQ(n.imported, 3);
  EXPECT_EQ(n.skipped, 0);
  auto stored = invoices(f);
  ASSERT_EQ(stored.size(), 3u);
  std::vector<std::int64_t> numbers;
  for (const auto& d : stored) {
    EXPECT_EQ(d.tipo, "fattura");
    numbers.push_back(*d.numero);
  }
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 3, 7}));
  EXPECT_EQ(stored[2].anno, 2024);
  EXPECT_EQ(stored[2].data_documento, platform::util::parse_iso_date("2024-12-31"));
}

TEST(ImportFatture, ReadsAmountsTextsAndState) {
  AppFixture f;
  run(f, "<export>" +
             documento("1", "12", "2024-05-06",
                       "<numero_bis> bis </numero_bis><compenso_netto>1000,00</compenso_netto>"
                       "<rimborso_forfetario_percentuale>15</rimborso_forfetario_percentuale>"
                       "<rimborso_forfetario>150.00</rimborso_forfetario><compenso>1.150,00</compenso>"
                       "<cassa_percentuale>4,00</cassa_percentuale><cassa>46</cassa><imponibile>1196</imponibile>"
                       "<iva_percentuale>22</iva_percentuale><iva>263,12</iva><spese></spese>"
                       "<subtotale>1196,00</subtotale><ritenuta_percentuale>20</ritenuta_percentuale>"
                       "<ritenuta>230</ritenuta><totale> 1229,12 </totale><split_payment>1</split_payment>"
                       "<intestazione>  Studio Legale\n</intestazione><destinatari>Rossi<br/>Mario</destinatari>"
                       "<descrizione><![CDATA[Parere & consulenza]]></descrizione>"
                       "<piedipagina>Pagato il 10/01/2024</piedipagina>") +
             documento("1", "abc", "31/12/2024",
                       "<totale>abc</totale><iva>99999999999,00</iva><iva_percentuale>1000</iva_percentuale>"
                       "<split_payment>true</split_payment><piedipagina>Da pagare entro 30 giorni</piedipagina>") +
             documento("1", "13", "2024-05-07", "<piedipagina>FATTURA PAGATO</piedipagina>") + "</export>");
  auto stored = invoices(f);
  ASSERT_EQ(stored.size(), 3u);
  const DocumentoOnorario& a = stored[0];
  EXPECT_EQ(a.numero_bis, "bis");
  EXPECT_EQ(a.anno, 2024);
  EXPECT_EQ(dec(a.compenso_netto), "1000.00");
  EXPECT_EQ(dec(a.rimborso_forfetario_percentuale), "15.00");
  EXPECT_EQ(dec(a.rimborso_forfetario), "150.00");
  EXPECT_EQ(dec(a.compenso), "1150.00");
  EXPECT_EQ(dec(a.cassa_percentuale), "4.00");
  EXPECT_EQ(dec(a.cassa), "46.00");
  EXPECT_EQ(dec(a.imponibile), "1196.00");
  EXPECT_EQ(dec(a.iva_percentuale), "22.00");
  EXPECT_EQ(dec(a.iva), "263.12");
  EXPECT_EQ(dec(a.spese), "vuoto");
  EXPECT_EQ(dec(a.subtotale), "1196.00");
  EXPECT_EQ(dec(a.ritenuta_percentuale), "20.00");
  EXPECT_EQ(dec(a.ritenuta), "230.00");
  EXPECT_EQ(dec(a.totale), "1229.12");
  EXPECT_TRUE(a.split_payment);
  EXPECT_EQ(a.intestazione, "  Studio Legale\n");  // not trimmed
  EXPECT_EQ(a.destinatari, "Rossi");               // up to the first nested element
  EXPECT_EQ(a.descrizione, "Parere & consulenza");
  EXPECT_EQ(a.parametri, "");  // missing: empty text
  EXPECT_EQ(a.stato, "pagata");
  // Nothing beyond the export is set, so the lists count it as unpaid.
  EXPECT_FALSE(a.importo_incassato || a.data_incasso || a.persona_id || a.pratica_id || a.documento_origine_id);

  const DocumentoOnorario& b = stored[1];
  EXPECT_FALSE(b.numero);
  EXPECT_FALSE(b.data_documento);
  EXPECT_FALSE(b.anno);
  EXPECT_EQ(dec(b.totale), "vuoto");
  EXPECT_EQ(dec(b.iva), "vuoto");              // beyond the amount columns
  EXPECT_EQ(dec(b.iva_percentuale), "vuoto");  // beyond the rate columns
  EXPECT_FALSE(b.split_payment);
  EXPECT_EQ(b.stato, "emessa");
  EXPECT_EQ(stored[2].stato, "pagata");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari WHERE stato = 'pagata' AND importo_incassato IS NULL"), 2);
}

TEST(ImportFatture, DuplicatesAreLookedForAmongInvoicesStoredBefore) {
  AppFixture f;
  {
    auto db = f.db();
    DocumentoOnorario parcella;  // a fee note of the same number and year is no duplicate
    parcella.tipo = "parcella";
    parcella.stato = "bozza";
    parcella.numero = 3;
    parcella.anno = 2024;
    novatrio::documenti_onorari_table().insert(db, parcella);
    db.commit();
  }
  const std::string export_file = "<e>" + documento("1", "1", "2024-01-10") + documento("1", "1", "2024-01-10") +
                                  documento("1", "1", "2023-01-10") + documento("1", "3", "2024-03-01") +
                                  documento("1", "", "2024-03-02") + documento("1", "9", "") + "</e>";
  auto first = run(f, export_file);
  // Two entries of one file with the same number and year are both imported.
  EXPECT_EQ(first.imported, 6);
  EXPECT_EQ(first.skipped, 0);
  auto second = run(f, export_file);
  // Every entry is skipped: by number and year, or without either by the
  // entry it was imported from.
  EXPECT_EQ(second.imported, 0);
  EXPECT_EQ(second.skipped, 6);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari WHERE tipo = 'fattura'"), 6);
}

TEST(ImportFatture, NotXmlStoresNothing) {
  AppFixture f;
  EXPECT_THROW(run(f, "<e>" + documento("1", "1", "2024-01-10") + "<e>"), novatrio::xml_import::XmlError);
  EXPECT_THROW(run(f, "<!DOCTYPE e [<!ENTITY n \"1\">]><e>" + documento("1", "&n;", "2024-01-10") + "</e>"),
               novatrio::xml_import::XmlError);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari"), 0);
}

TEST(ImportFatture, UploadDecodesShowsTheCountsAndRefusesWhatIsNotXml) {
  AppFixture f;
  auto c = f.signed_in();
  const std::string body = "<e>" + documento("1", "7", "2024-12-31", "<descrizione>Caff\xC3\xA8</descrizione>") +
                           documento("0", "8", "2024-12-31") + "</e>";
  // A byte-order mark imports like the same file without it.
  auto r = upload(c, kRoute, "\xEF\xBB\xBF" + body, "export.dat");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/contabilita/fatture?import_ok=1&imported=1&skipped=0");
  EXPECT_EQ(upload(c, kRoute, body).header("location"), "/contabilita/fatture?import_ok=1&imported=0&skipped=1");
  auto page = c.get("/contabilita/fatture?import_ok=1&imported=1&skipped=0");
  EXPECT_NE(page.body.find("Importazione completata: 1 fattura importata, 0 già presenti."), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/contabilita/fatture/import_xml\""), std::string::npos);

  // Decoded as declared (more cases in import_fatture_upload_test.cpp).
  upload(c, kRoute,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><e>" +
             documento("1", "20", "2024-01-01", "<descrizione>Caff\xE8 \xC3\xA8</descrizione>") + "</e>");
  EXPECT_EQ(count(f,
                  "SELECT COUNT(*) FROM documenti_onorari WHERE numero = 20 AND descrizione = 'Caff\xC3\xA8 "
                  "\xC3\x83\xC2\xA8'"),
            1);

  for (const std::string& bad : {std::string("<e><documento></e>"), std::string("fattura;numero\n1;7\n"),
                                 std::string("<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><e>&x;</e>")}) {
    auto refused = upload(c, kRoute, bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.json()["detail"].get<std::string>().rfind("XML non valido: ", 0), 0u) << refused.body;
  }
  EXPECT_EQ(c.post_multipart(kRoute, {}, {}).status, 400);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari"), 2);

  auto anonymous = f.client();
  EXPECT_EQ(upload(anonymous, kRoute, body).header("location"), "/login");
}

TEST(ImportFatture, AFailureInTheMiddleStoresNothingOfTheFile) {
  AppFixture f;
  import_test::fail_inserts(f, "documenti_onorari", "NEW.numero = 2");
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  "<e>" + documento("1", "1", "2024-01-01") + documento("1", "2", "2024-01-02") +
                      documento("1", "3", "2024-01-03") + "</e>");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari"), 0);
}

}  // namespace
