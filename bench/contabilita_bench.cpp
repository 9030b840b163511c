// Accounting under load: 20,000 fee documents (fee notes and invoices over
// seven years, about two thirds paid) for 2,000 people in a temporary
// installation, the application in-process. Prints median and p95 latency
// of the fee-note list and searches, the dashboard and one fee-note PDF,
// with 1 and with 16 concurrent signed-in clients.
//   contabilita_bench [requests per client = 30] [only targets containing]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load.h"
#include "platform/util/time.h"

namespace {

using bench::Clock;
using bench::percentile;
using platform::util::Date;

const char* const kSurnames[] = {"Rossi",   "Russo",    "Ferrari", "Esposito", "Bianchi", "Romano",  "Colombo",
                                 "Ricci",   "Marino",   "Greco",   "Bruno",    "Gallo",   "Conti",   "De Luca",
                                 "Mancini", "Costa",    "Giordano", "Rizzo",   "Lombardi", "Moretti", "Barbieri",
                                 "Fontana", "Santoro",  "Mariani", "Rinaldi",  "Caruso",  "Ferrara", "Galli",
                                 "Martini", "Leone",    "Longo",   "Gentile",  "Vitale",  "Serra",   "Rossetti",
                                 "De Rosa", "Ferretti", "Bellini", "Basile",   "Riva"};
const char* const kNames[] = {"Mario", "Luca", "Giuseppe", "Anna",  "Giulia", "Francesca", "Marco", "Paolo",
                              "Sara",  "Chiara", "Andrea", "Elena", "Roberto", "Laura",    "Davide", "Federica"};
const char* const kForms[] = {"S.r.l.", "S.p.A.", "S.n.c.", "Studio Associato"};

template <class T, std::size_t N>
const char* pick(std::mt19937& rng, const T (&arr)[N]) {
  return arr[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

constexpr int kPeople = 2'000, kPractices = 1'500, kDocuments = 20'000, kMovements = 3'000;

// Amounts as the fee arithmetic leaves them: two decimals, from cents.
std::string money(std::int64_t cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100), static_cast<long long>(cents % 100));
  return buf;
}

// One transaction; returns the id of a fee note for the PDF.
std::int64_t generate(apptest::AppFixture& f, Date today) {
  std::mt19937 rng(20250615);
  auto db = f.db();
  db.begin_write();
  for (int i = 0; i < kPeople; ++i) {
    if (i % 6 == 0)
      db.exec("INSERT INTO persone (classificazione, denominazione, is_cliente, email) VALUES ('giuridica', ?, ?, ?)",
              std::string(pick(rng, kSurnames)) + " " + pick(rng, kForms), i % 10 != 0,
              "studio" + std::to_string(i) + "@example.test");
    else
      db.exec("INSERT INTO persone (cognome, nome, is_cliente) VALUES (?, ?, ?)", pick(rng, kSurnames),
              pick(rng, kNames), i % 10 != 0);
  }
  for (int n = 1; n <= kPractices; ++n)
    db.exec("INSERT INTO pratiche (numero, in_corso, valore_causa, created_at) VALUES (?, ?, ?, ?)", n, n % 4 != 0,
            n % 5 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(1000 + rng() % 200'000),
            platform::util::to_iso(today - std::chrono::days(rng() % 2500)) + " 09:00:00");

  // Later years hold more documents; the current year stops at today.
  const int first_year = today.year() - 6;
  std::discrete_distribution<int> year_of({4, 5, 6, 8, 10, 12, 9});
  std::map<std::pair<std::string, int>, std::int64_t> numbers;
  std::int64_t parcella_id = 0;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string tipo = rng() % 5 < 3 ? "parcella" : "fattura";
    const int year = first_year + year_of(rng);
    const Date jan1(year, 1, 1);
    const int span = year == today.year() ? static_cast<int>((today - jan1).count()) + 1 : 365;
    const Date data = jan1 + std::chrono::days(rng() % static_cast<unsigned>(span));
    const std::int64_t netto = 20'000 + rng() % 500'000;  // cents
    const std::int64_t totale = netto * 1268 / 1000;      // refund, contribution, VAT, withholding
    const unsigned state = rng() % 100;                   // 65 paid, 20 partly, 15 nothing
    std::optional<std::string> incassato, data_incasso;
    if (state < 65 || year < today.year() - 2) {
      incassato = money(totale);
      data_incasso = platform::util::to_iso(data + std::chrono::days(rng() % 60));
    } else if (state < 85) {
      incassato = money(totale * (rng() % 90) / 100);
    }
    db.exec("INSERT INTO documenti_onorari (tipo, stato, numero, anno, data_documento, persona_id, pratica_id,"
            " descrizione, compenso_netto, totale, importo_incassato, data_incasso)"
            " VALUES (?, 'bozza', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            tipo, ++numbers[{tipo, year}], year, platform::util::to_iso(data),
            static_cast<std::int64_t>(1 + rng() % kPeople), static_cast<std::int64_t>(1 + rng() % kPractices),
            std::string("Assistenza stragiudiziale, pratica ") + std::to_string(i), money(netto), money(totale),
            incassato, data_incasso);
    if (tipo == "parcella" && !parcella_id) parcella_id = db.last_insert_id();
  }
  for (int i = 0; i < kMovements; ++i)
    db.exec("INSERT INTO movimenti_contabili (data_movimento, tipo, importo) VALUES (?, ?, ?)",
            platform::util::to_iso(today - std::chrono::days(rng() % 400)), rng() % 4 ? "entrata" : "uscita",
            money(5'000 + rng() % 300'000));
  db.commit();
  return parcella_id;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const char* only = argc > 2 ? argv[2] : nullptr;  // a substring of the targets to run
  constexpr std::size_t kClients = 16;
  auto t0 = Clock::now();
  apptest::AppFixture f;
  const int server_threads = bench::use_real_server(f);

  std::vector<testkit::Client> clients;
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(f.signed_in());
  const Date today = platform::util::local_today();
  const std::int64_t parcella = generate(f, today);
  double gen_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::cout << "Dati: " << kDocuments << " documenti, " << kPeople << " persone, " << kPractices << " pratiche, "
            << kMovements << " movimenti (" << gen_s << " s); " << std::thread::hardware_concurrency() << " core, "
            << server_threads << " thread del server; carico " << load_average() << "\n";

  struct Target {
    std::string path;
    int per_client;
  };
  const std::string year = std::to_string(today.year());
  std::vector<Target> targets = {
      {"/contabilita/parcelle?filtro=non_pagate", per_client},
      {"/contabilita/parcelle?q=ros", per_client},
      {"/contabilita/parcelle?q=" + year, per_client},
      {"/contabilita/dashboard?anno=" + year, per_client},
      {"/contabilita/dashboard?anno=tutti", per_client},
      {"/contabilita/fatture/new", per_client},
  };
  // Each PDF starts the converter: a few requests only.
  if (f.app->pdf)
    targets.push_back({"/contabilita/parcelle/" + std::to_string(parcella) + "/pdf", std::max(1, per_client / 10)});
  else
    std::cout << "PDF: convertitore non disponibile, misura saltata\n";

  for (std::size_t n : {std::size_t{1}, kClients}) {
    std::cout << "== " << n << (n == 1 ? " client" : " client concorrenti") << "\n";
    for (const auto& target : targets) {
      if (only && target.path.find(only) == std::string::npos) continue;
      bench::Result r = bench::measure_get(clients, n, target.path, target.per_client);
      std::printf("GET %-44s mediana %8.2f ms  p95 %8.2f ms  %7.1f rich/s  %8zu byte  errori %d\n",
                  target.path.c_str(), percentile(r.ms, 0.5), percentile(r.ms, 0.95),
                  static_cast<double>(r.ms.size()) / r.wall_s, r.bytes, r.failures);
    }
  }
  std::cout << "Carico a fine misura: " << load_average() << "\n";
  return 0;
}
