// The three imports on generated exports of an office moving over: people,
// then practices whose clients and counterparties are found by name among
// them, then invoices; each file uploaded twice (the second time everything
// is already there). The application in-process on a temporary installation,
// the files posted over a socket as a browser would.
//   import_bench [entries per file = 5000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "app_fixture.h"
#include "names.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::kCities;
using bench::kNames;
using bench::kSurnames;

template <std::size_t N>
const char* pick(std::mt19937& rng, const char* const (&arr)[N]) {
  return arr[rng() % N];
}

// Person i: every third a company with a VAT number, the others natural
// persons with a tax code; names unique through their number.
bool company(int i) { return i % 3 == 0; }
std::string surname(int i) { return std::string(kSurnames[i % 21]) + std::to_string(i); }
std::string first_name(int i) { return kNames[i % 14]; }
std::string company_name(int i) {
  return "Studio " + std::string(kSurnames[i % 21]) + " " + std::to_string(i) + " Srl";
}

std::string people_file(int n, std::mt19937& rng) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<anagrafica>\n";
  for (int i = 0; i < n; ++i) {
    x += "  <persona id=\"" + std::to_string(i) + "\">";
    if (company(i)) {
      x += "<denominazione>" + company_name(i) + "</denominazione><piva>" + std::to_string(10'000'000'000LL + i) +
           "</piva><cliente>1</cliente>";
    } else {
      x += "<cognome>" + surname(i) + "</cognome><nome>" + first_name(i) + "</nome><codfisc>CF" +
           std::to_string(1'000'000 + i) + "XYZ</codfisc><controparte>" + (i % 2 ? "1" : "0") + "</controparte>";
    }
    x += "<email>p" + std::to_string(i) + "@example.it</email><via>Via Roma " + std::to_string(i % 200) +
         "</via><cap>00100</cap><citta>" + pick(rng, kCities) +
         "</citta><provincia>RM</provincia>"
         "<telefono>06 555 " +
         std::to_string(i) + "</telefono></persona>\n";
  }
  return x + "</anagrafica>\n";
}

// How a practice names a party: the exact denominazione, "Surname Name",
// part of a denominazione, or a name that finds nobody (one in ten).
std::string party_name(int person, int kind) {
  if (kind == 9) return "Sconosciuto " + std::to_string(person);
  if (company(person))
    return kind % 2 ? company_name(person) : std::string(kSurnames[person % 21]) + " " + std::to_string(person);
  return surname(person) + " " + first_name(person);
}

std::string practices_file(int n, int people, std::mt19937& rng) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pratiche>\n";
  for (int i = 0; i < n; ++i) {
    x += "  <pratica><numero>" + std::to_string(1000 + i) + "</numero><status>" + (i % 4 ? "In corso" : "In archivio") +
         "</status><curia>Tribunale di " + pick(rng, kCities) + "</curia><valore>" + std::to_string(rng() % 90) +
         ".000,00</valore><rg_numero>" + std::to_string(rng() % 9000 + 1) + "</rg_numero><rg_anno>" +
         std::to_string(2010 + i % 15) + "</rg_anno><clienti>";
    for (int k = 0; k < 2; ++k)
      x += "<cliente id=\"1\"><nome>" + party_name(static_cast<int>(rng() % people), static_cast<int>(rng() % 10)) +
           "</nome></cliente>";
    x += "</clienti><controparti><controparte><nome>" +
         party_name(static_cast<int>(rng() % people), static_cast<int>(rng() % 10)) +
         "</nome></controparte></controparti></pratica>\n";
  }
  return x + "</pratiche>\n";
}

// n invoices and, among them, a fee note every fifth entry.
std::string invoices_file(int n, std::mt19937& rng) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<esportazione><documenti>\n";
  for (int i = 0; i < n + n / 4; ++i) {
    int netto = 200 + static_cast<int>(rng() % 5000);
    x += "  <documento><fattura>" + std::string(i % 5 == 4 ? "0" : "1") + "</fattura><numero>" +
         std::to_string(i / 12 + 1) + "</numero><data>" + std::to_string(2010 + i % 12) + "-0" +
         std::to_string(1 + i % 9) +
         "-15</data>"
         "<compenso_netto>" +
         std::to_string(netto) +
         ",00</compenso_netto>"
         "<rimborso_forfetario_percentuale>15,00</rimborso_forfetario_percentuale><rimborso_forfetario>" +
         std::to_string(netto * 15 / 100) +
         ",00</rimborso_forfetario><compenso>1.150,00</compenso>"
         "<cassa_percentuale>4,00</cassa_percentuale><cassa>46,00</cassa><imponibile>1.196,00</imponibile>"
         "<iva_percentuale>22,00</iva_percentuale><iva>263,12</iva><spese>0,00</spese><subtotale>1.196,00</subtotale>"
         "<ritenuta_percentuale>20,00</ritenuta_percentuale><ritenuta>230,00</ritenuta><totale>1.229,12</totale>"
         "<split_payment>0</split_payment><intestazione>Studio Legale Associato\nVia Roma 1, Milano</intestazione>"
         "<destinatari>Cliente " +
         std::to_string(i) +
         "</destinatari><descrizione>Assistenza stragiudiziale</descrizione>"
         "<parametri>DM 55/2014</parametri><piedipagina>" +
         (i % 3 ? "Pagato il 10/01/2024" : "Bonifico a 30 giorni") + "</piedipagina></documento>\n";
  }
  return x + "</documenti></esportazione>\n";
}

long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void post(testkit::Client& c, const char* route, const std::string& data, const char* what) {
  auto start = Clock::now();
  auto r = c.post_multipart(route, {}, {{"file", "export.xml", "text/xml", data}});
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%-34s %7.1f KiB %9.1f ms  RSS di picco %4ld MiB  %d %s\n", what, data.size() / 1024.0, ms,
              peak_rss_kib() / 1024, r.status, r.header("location").value_or(r.body.substr(0, 80)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::mt19937 rng(20240611);
  apptest::AppFixture f;
  auto c = f.signed_in();
  const std::string people = people_file(n, rng), practices = practices_file(n, n, rng),
                    invoices = invoices_file(n, rng);
  std::printf("%d voci per file; RSS di picco all'avvio %ld KiB\n", n, peak_rss_kib());
  post(c, "/persone/import_xml", people, "persone");
  post(c, "/persone/import_xml", people, "persone (di nuovo)");
  post(c, "/pratiche/import_xml", practices, "pratiche con clienti e controparti");
  post(c, "/pratiche/import_xml", practices, "pratiche (di nuovo)");
  post(c, "/contabilita/fatture/import_xml", invoices, "fatture");
  post(c, "/contabilita/fatture/import_xml", invoices, "fatture (di nuovo)");
  auto db = f.db();
  std::printf("collegamenti: %lld clienti, %lld controparti; RSS di picco %ld KiB\n",
              static_cast<long long>(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti")),
              static_cast<long long>(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_controparti")),
              peak_rss_kib());
}
