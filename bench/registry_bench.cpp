// Registers under load: 10,000 people and 5,000 practices in a temporary
// installation, the application in-process, 16 concurrent signed-in clients.
// Prints median and p95 latency of the people search, the practice list
// filtered by client and a practice page with 20 parties.
//   registry_bench [requests per client = 50] [clients = 16] [only targets containing] [serve seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

namespace {

using bench::Clock;
using bench::percentile;

const char* const kSurnames[] = {
    "Rossi",    "Russo",    "Ferrari",  "Esposito", "Bianchi",  "Romano",   "Colombo",  "Ricci",     "Marino",
    "Greco",    "Bruno",    "Gallo",    "Conti",    "De Luca",  "Mancini",  "Costa",    "Giordano",  "Rizzo",
    "Lombardi", "Moretti",  "Barbieri", "Fontana",  "Santoro",  "Mariani",  "Rinaldi",  "Caruso",    "Ferrara",
    "Galli",    "Martini",  "Leone",    "Longo",    "Gentile",  "Martinelli", "Vitale", "Lombardo",  "Serra",
    "Coppola",  "De Santis", "D'Angelo", "Marchetti", "Parisi", "Villa",    "Conte",    "Ferraro",   "Ferri",
    "Fabbri",   "Bianco",   "Marini",   "Grasso",   "Valentini", "Messina", "Sala",     "De Angelis", "Gatti",
    "Pellegrini", "Palumbo", "Sanna",   "Farina",   "Rizzi",    "Monti",    "Cattaneo", "Morelli",   "Amato",
    "Silvestri", "Mazza",   "Testa",    "Grassi",   "Pellegrino", "Carbone", "Giuliani", "Benedetti", "Barone",
    "Rossetti", "Caputo",   "Montanari", "Guerra",  "Palmieri", "Bernardi", "Martino",  "Fiore",     "De Rosa",
    "Ferretti", "Bellini",  "Basile",   "Riva",     "Donati",   "Piras",    "Vitali",   "Battaglia", "Sartori",
    "Neri",     "Costantini", "Milani", "Pagano",   "Ruggiero", "Sorrentino", "D'Amico", "Orlando",  "Damico",
    "Negri"};
const char* const kNames[] = {"Mario",  "Luca",     "Giuseppe", "Anna",   "Giulia", "Francesca", "Marco",
                              "Paolo",  "Sara",     "Chiara",   "Andrea", "Elena",  "Roberto",   "Laura",
                              "Davide", "Federica", "Stefano",  "Alessia", "Matteo", "Valentina", "Simone",
                              "Martina", "Lorenzo", "Silvia",   "Giorgio", "Paola", "Antonio",   "Marta"};
const char* const kForms[] = {"S.r.l.", "S.p.A.", "S.n.c.", "S.a.s.", "Studio Associato", "Cooperativa"};
const char* const kCities[] = {"Milano", "Roma", "Torino", "Napoli", "Bologna", "Firenze", "Bari", "Genova"};

template <class T, std::size_t N>
const char* pick(std::mt19937& rng, const T (&arr)[N]) {
  return arr[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

constexpr int kPeople = 10'000, kPractices = 5'000;

// One transaction; returns the id of the practice with 20 parties.
std::int64_t generate(apptest::AppFixture& f) {
  std::mt19937 rng(20240611);
  auto db = f.db();
  db.begin_write();
  for (int i = 0; i < kPeople; ++i) {
    bool company = i % 7 == 0;
    std::string cf;
    for (int k = 0; k < 16; ++k) cf += static_cast<char>(k < 6 || k == 8 || k == 11 || k == 15 ? 'A' + rng() % 26 : '0' + rng() % 10);
    if (company)
      db.exec("INSERT INTO persone (classificazione, denominazione, piva, citta, is_cliente) VALUES ('giuridica', ?, ?, ?, 1)",
              std::string(pick(rng, kSurnames)) + " " + pick(rng, kForms), std::to_string(10'000'000'000LL + i),
              pick(rng, kCities));
    else
      db.exec("INSERT INTO persone (cognome, nome, cf, citta, is_cliente, is_avvocato) VALUES (?, ?, ?, ?, ?, ?)",
              pick(rng, kSurnames), pick(rng, kNames), cf, pick(rng, kCities), i % 3 == 0, i % 11 == 0);
  }
  auto person = [&rng] { return std::uniform_int_distribution<std::int64_t>(1, kPeople)(rng); };
  auto link = [&db](const char* table, std::int64_t pr, std::int64_t pe) {
    db.exec(std::string("INSERT OR IGNORE INTO ") + table + " (pratica_id, persona_id) VALUES (?, ?)", pr, pe);
    return db.last_insert_id();
  };
  auto prof = [&db](const char* table, const char* column, std::int64_t l, std::int64_t pe, const char* ruolo) {
    db.exec(std::string("INSERT OR IGNORE INTO ") + table + " (" + column + ", professionista_id, ruolo) VALUES (?, ?, ?)",
            l, pe, ruolo);
  };
  for (int n = 1; n <= kPractices + 1; ++n) {
    db.exec("INSERT INTO pratiche (numero, in_corso, responsabile_id, creato_da_id, curia, rg_numero, rg_anno) "
            "VALUES (?, ?, 1, 1, ?, ?, ?)",
            n, n % 4 != 0, std::string("Tribunale di ") + pick(rng, kCities), n * 7 % 9000 + 1, 2015 + n % 10);
    std::int64_t pr = db.last_insert_id();
    bool big = n == kPractices + 1;
    int clients = big ? 4 : 1 + static_cast<int>(rng() % 2), counter = big ? 4 : 1;
    for (int c = 0; c < clients; ++c) {
      std::int64_t l = link("pratica_clienti", pr, person());
      if (big || rng() % 3 == 0) prof("pratica_clienti_prof", "pratica_cliente_id", l, person(), "avvocato");
    }
    for (int c = 0; c < counter; ++c) {
      std::int64_t l = link("pratica_controparti", pr, person());
      if (big || rng() % 2 == 0) prof("pratica_controparti_prof", "pratica_controparte_id", l, person(), "avvocato");
    }
    int judges = big ? 2 : static_cast<int>(rng() % 2);
    for (int j = 0; j < judges; ++j)
      db.exec("INSERT INTO pratica_giudici (pratica_id, persona_id) VALUES (?, ?)", pr, person());
    for (int j = 0; big && j < 2; ++j)
      db.exec("INSERT INTO pratica_ctu (pratica_id, persona_id) VALUES (?, ?)", pr, person());
  }
  db.commit();
  return db.scalar<std::int64_t>("SELECT id FROM pratiche WHERE numero = ?", kPractices + 1);
}

}  // namespace

int main(int argc, char** argv) {
  int per_client = argc > 1 ? std::max(0, std::atoi(argv[1])) : 50;
  const int kClients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  auto t0 = Clock::now();
  apptest::AppFixture f;
  const int server_threads = bench::use_real_server(f);

  std::vector<testkit::Client> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(f.signed_in());
  std::int64_t big = generate(f);
  double gen_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::cout << "Dati: " << kPeople << " persone, " << kPractices + 1 << " pratiche (" << gen_s << " s); "
            << std::thread::hardware_concurrency() << " core, " << server_threads << " thread del server, " << kClients
            << " client, " << per_client << " richieste ciascuno\n";

  const std::string targets[] = {"/persone?q=ros", "/pratiche?cliente=ros", "/pratiche/" + std::to_string(big) + "/edit",
                                 "/pratiche/api/persone?q=ros", "/pratiche?stato=in_corso"};
  const char* only = argc > 3 ? argv[3] : nullptr;  // a substring of the targets to run
  // "registry_bench 0 1 - SECONDS": only serve for that long, for wrk (see bench/run).
  if (per_client == 0 || (argc > 4 && std::atoi(argv[4]) > 0)) {
    int seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 30;
    std::cout << "PORT " << f.server->port() << "\nCOOKIE " << clients[0].cookie_header() << "\nBIG " << big
              << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }
  for (const auto& target : targets) {
    if (only && target.find(only) == std::string::npos) continue;
    bench::Result r = bench::measure_get(clients, clients.size(), target, per_client);
    std::printf("GET %-34s mediana %6.2f ms  p95 %6.2f ms  %7.0f rich/s  %7zu byte  %016llx  errori %d\n",
                target.c_str(), percentile(r.ms, 0.5), percentile(r.ms, 0.95),
                static_cast<double>(r.ms.size()) / r.wall_s, r.bytes, static_cast<unsigned long long>(r.digest),
                r.failures);
  }
  return 0;
}
