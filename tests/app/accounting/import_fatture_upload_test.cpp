// The invoice import through its page, as an office uploads an export: the
// encodings the file declares, a second upload of the same file, the
// regime the invoices get, and a file as large as the form allows.
#include <gtest/gtest.h>

#include <chrono>

#include "../unit/office/office_fixture.h"
#include "app/accounting/contabilita.h"
#include "app/registry/import_xml.h"
#include "import_support.h"

namespace {

using apptest::AppFixture;
using import_test::count;
using import_test::upload;

constexpr const char* kRoute = "/contabilita/fatture/import_xml";

std::string documento(const std::string& numero, const std::string& data, const std::string& rest = {}) {
  return "<documento><fattura>1</fattura><numero>" + numero + "</numero><data>" + data + "</data>" + rest +
         "</documento>";
}

std::string descrizioni(AppFixture& f) {
  auto db = f.db();
  std::string out;
  for (const auto& row : db.query("SELECT descrizione FROM documenti_onorari ORDER BY id"))
    out += row.get<std::string>(0) + "|";
  return out;
}

// The notice the list shows once the job has led there.
std::string outcome(testkit::Client& c, const testkit::Reply& r) {
  EXPECT_EQ(r.status, 303) << r.body;
  auto page = c.get(r.header("location").value_or("/"));
  auto at = page.body.find("Importazione completata: ");
  if (at == std::string::npos) return "";
  std::string notice = page.body.substr(at, page.body.find('<', at) - at);
  return notice.substr(0, notice.find_last_not_of(" \n") + 1);
}

TEST(ImportFattureUpload, DecodesTheFileAsItsDeclarationSays) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string stored;  // the description as UTF-8; "" when refused
    std::string refusal = {};
  } cases[] = {
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><e>" +
                         documento("1", "2024-01-01", "<descrizione>Caff\xE8 perch\xE9 citt\xE0 \xD2</descrizione>") +
                         "</e>",
       "Caff\xC3\xA8 perch\xC3\xA9 citt\xC3\xA0 \xC3\x92"},
      {"lower-case latin1, single quotes", "<?xml version='1.0' encoding='latin1'?><e>" +
                                               documento("2", "2024-01-01", "<descrizione>Societ\xE0</descrizione>") +
                                               "</e>",
       "Societ\xC3\xA0"},
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><e>" +
                           documento("3", "2024-01-01", "<descrizione>\x80 100 \x93" "acconto\x94 l\x92" "avv.</descrizione>") +
                           "</e>",
       "\xE2\x82\xAC 100 \xE2\x80\x9C" "acconto\xE2\x80\x9D l\xE2\x80\x99" "avv."},
      {"ISO-8859-15", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><e>" +
                          documento("4", "2024-01-01", "<descrizione>\xA4 5</descrizione>") + "</e>",
       "\xE2\x82\xAC 5"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><e>" +
                                           documento("5", "2024-01-01", "<descrizione>Caff\xC3\xA8</descrizione>") +
                                           "</e>",
       "Caff\xC3\xA8"},
      {"UTF-8 without a declaration",
       "<e>" + documento("6", "2024-01-01", "<descrizione>\xE2\x82\xAC</descrizione>") + "</e>", "\xE2\x82\xAC"},
      // Latin-1 bytes that claim to be UTF-8 are refused, never cut out.
      {"ISO-8859-1 bytes declared UTF-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e>" + documento("7", "2024-01-01", "<descrizione>Caff\xE8</descrizione>") +
           "</e>",
       "", "XML non valido: sequenza UTF-8 non valida (riga 1)"},
      {"ISO-8859-1 bytes without a declaration",
       "<e>\n" + documento("8", "2024-01-01", "<descrizione>Caff\xE8</descrizione>") + "</e>", "",
       "XML non valido: sequenza UTF-8 non valida (riga 2)"},
      {"a byte windows-1252 leaves undefined", "<?xml version=\"1.0\" encoding=\"cp1252\"?><e>" +
                                                   documento("9", "2024-01-01", "<descrizione>\x81</descrizione>") +
                                                   "</e>",
       "", "XML non valido: il byte 0x81 non appartiene alla codifica Windows-1252"},
      {"an encoding not read", "<?xml version=\"1.0\" encoding=\"EBCDIC\"?><e/>", "",
       "XML non valido: la codifica «ebcdic» non è supportata (usare UTF-8)"},
  };
  for (const auto& c : cases) {
    AppFixture f;
    auto client = f.signed_in();
    auto r = upload(client, kRoute, c.bytes);
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.json()["detail"], c.refusal) << c.name;
      EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari"), 0) << c.name;
    } else {
      EXPECT_EQ(outcome(client, r), "Importazione completata: 1 fattura importata, 0 già presenti.") << c.name;
      EXPECT_EQ(descrizioni(f), c.stored + "|") << c.name;
    }
  }
}

// Every kind of entry, the ones without a readable date or number too.
const std::string kExport =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><e>" + documento("1", "2024-01-10") +
    documento("1", "2024-01-10") +  // the file's own repeat: both stored
    documento("2", "", "<descrizione>senza data</descrizione>") +
    documento("2", "31/12/2024", "<descrizione>data illeggibile</descrizione>") +
    documento("", "2024-02-01", "<descrizione>senza numero</descrizione>") +
    documento("", "", "<descrizione>n\xE9 numero n\xE9 data</descrizione>") +
    documento("", "", "<descrizione>n\xE9 numero n\xE9 data</descrizione>") + documento("3", "") + "</e>";

TEST(ImportFattureUpload, TheSameFileTwiceStoresNothingMore) {
  AppFixture f;
  auto c = f.signed_in();
  EXPECT_EQ(outcome(c, upload(c, kRoute, kExport)), "Importazione completata: 8 fatture importate, 0 già presenti.");
  EXPECT_EQ(outcome(c, upload(c, kRoute, kExport)), "Importazione completata: 0 fatture importate, 8 già presenti.");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari"), 8);

  // An entry that differs in anything the import reads is another invoice;
  // one with a number and year stored is the same whatever else it says.
  const std::string changed = "<e>" + documento("", "", "<descrizione>n\xC3\xA9 numero n\xC3\xA9 data.</descrizione>") +
                              documento("1", "2024-01-10", "<descrizione>altro</descrizione>") + "</e>";
  EXPECT_EQ(outcome(c, upload(c, kRoute, changed)), "Importazione completata: 1 fattura importata, 1 già presente.");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari"), 9);
}

TEST(ImportFattureUpload, InvoicesGetTheRegimeOfTheSettings) {
  struct Case {
    const char* settings;
    const char* rest;
    const char* regime;
  } cases[] = {
      {"ordinario", "", "ordinario"},
      {"forfettario", "<totale>1040,00</totale>", "forfettario"},
      // VAT or a withholding is only computed in the ordinary regime.
      {"forfettario", "<iva>220,00</iva>", "ordinario"},
      {"forfettario", "<ritenuta>200,00</ritenuta>", "ordinario"},
  };
  for (const auto& k : cases) {
    AppFixture f;
    {
      auto db = f.db();
      novatrio::get_or_create_impostazioni(db);
      db.exec("UPDATE contabilita_impostazioni SET regime_fiscale = ?", std::string(k.settings));
      db.commit();
    }
    auto c = f.signed_in();
    upload(c, kRoute, "<e>" + documento("1", "2024-01-10", k.rest) + documento("", "", k.rest) + "</e>");
    EXPECT_EQ(count(f, std::string("SELECT COUNT(*) FROM documenti_onorari WHERE regime_fiscale = '") + k.regime + "'"), 2)
        << k.settings << " " << k.rest;
  }
}

// An export as large as the form allows, as the previous program writes it:
// indented, every field present.
std::string large_export(std::size_t bytes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<documenti>\n";
  for (int n = 1; out.size() + 1024 < bytes; ++n)
    out += "  <documento>\n    <fattura>1</fattura>\n    <numero>" + std::to_string(n % 9000 + 1) +
           "</numero>\n    <data>" + std::to_string(2000 + n / 9000) +
           "-03-15</data>\n    <numero_bis></numero_bis>\n    <intestazione>Studio Legale</intestazione>\n"
           "    <destinatari>Rossi Mario</destinatari>\n    <descrizione>Attivit\xE0 stragiudiziale</descrizione>\n"
           "    <parametri></parametri>\n    <compenso_netto>1000,00</compenso_netto>\n"
           "    <rimborso_forfetario_percentuale>15</rimborso_forfetario_percentuale>\n"
           "    <rimborso_forfetario>150,00</rimborso_forfetario>\n    <compenso>1150,00</compenso>\n"
           "    <cassa_percentuale>4</cassa_percentuale>\n    <cassa>46,00</cassa>\n"
           "    <imponibile>1196,00</imponibile>\n    <iva_percentuale>22</iva_percentuale>\n"
           "    <iva>263,12</iva>\n    <spese/>\n    <subtotale>1459,12</subtotale>\n"
           "    <ritenuta_percentuale>20</ritenuta_percentuale>\n    <ritenuta>230,00</ritenuta>\n"
           "    <totale>1229,12</totale>\n    <split_payment>0</split_payment>\n"
           "    <piedipagina>Pagato il 10/01/2024</piedipagina>\n  </documento>\n";
  return out + "</documenti>\n";
}

TEST(ImportFattureUpload, AFileAsLargeAsTheFormAllowsIsImported) {
  AppFixture f;
  auto c = f.signed_in();
  const std::string file = large_export(novatrio::xml_import::kMaxFileBytes - (64u << 10));
  std::int64_t entries = 0;
  for (std::size_t at = 0; (at = file.find("<documento>", at)) != std::string::npos; ++at) ++entries;
  testkit::Reply r;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t growth = officetest::peak_resident_growth([&] { r = upload(c, kRoute, file); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("location"),
            "/contabilita/fatture?import_ok=1&imported=" + std::to_string(entries) + "&skipped=0");
  EXPECT_GT(entries, 70'000);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM documenti_onorari WHERE descrizione = 'Attivit\xC3\xA0 stragiudiziale'"),
            entries);
  EXPECT_LT(took, std::chrono::seconds(30));
  // The upload and its copies in this process (the test's own, the body,
  // the file), the text converted, the tree within its budget, the entries.
  EXPECT_LT(growth, officetest::kResidentScale * (1024u << 20)) << (growth >> 20) << " MiB";
}

}  // namespace
