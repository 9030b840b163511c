// The REST interface under load: 10,000 people in a temporary installation,
// the application in-process, concurrent clients with bearer tokens. Prints
// median and p95 latency of a page of 100 people, one person, a filtered
// list and an update with its version.
//   rest_bench [requests per client = 200] [clients = 16] [serve seconds: only serve, for wrk]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/api/token_store.h"
#include "load.h"

namespace {

using bench::Clock;
using bench::percentile;
using platform::Json;

const char* const kSurnames[] = {"Rossi",   "Russo",  "Ferrari", "Esposito", "Bianchi", "Romano", "Colombo",
                                 "Ricci",   "Marino", "Greco",   "Bruno",    "Gallo",   "Conti",  "De Luca",
                                 "Mancini", "Costa",  "Giordano", "Rizzo",   "Lombardi", "Moretti"};
const char* const kNames[] = {"Mario", "Luca", "Giuseppe", "Anna", "Giulia", "Francesca", "Marco", "Paolo", "Sara"};
const char* const kCities[] = {"Milano", "Roma", "Torino", "Napoli", "Bologna", "Firenze"};
constexpr int kPeople = 10'000;

template <class T, std::size_t N>
const char* pick(std::mt19937& rng, const T (&arr)[N]) {
  return arr[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

void generate(apptest::AppFixture& f) {
  std::mt19937 rng(20250310);
  auto db = f.db();
  db.begin_write();
  for (int i = 0; i < kPeople; ++i)
    db.exec("INSERT INTO persone (cognome, nome, email, citta, is_cliente, note) VALUES (?, ?, ?, ?, ?, ?)",
            pick(rng, kSurnames), pick(rng, kNames), "persona" + std::to_string(i) + "@esempio.it",
            pick(rng, kCities), i % 3 == 0, i % 5 == 0 ? "Cliente storico dello studio" : "");
  db.commit();
}

void report(const char* label, const bench::Result& r) {
  std::printf("%-44s mediana %6.2f ms  p95 %6.2f ms  %7.0f rich/s  %7zu byte  errori %d\n", label,
              percentile(r.ms, 0.5), percentile(r.ms, 0.95), static_cast<double>(r.ms.size()) / r.wall_s, r.bytes,
              r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  int per_client = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int kClients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const int serve_seconds = argc > 3 ? std::atoi(argv[3]) : 0;
  apptest::AppFixture f;
  const int server_threads = bench::use_real_server(f, false);
  // The store's log lines would only time the console.
  f.app->set_state(std::make_shared<novatrio::api::TokenStore>(platform::util::local_now,
                                                               [](novatrio::api::LogLevel, const std::string&) {}));
  f.client().get("/login");  // the initial administrator
  generate(f);
  auto login = f.client().post_json("/api/auth/login",
                                    {{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}});
  const std::string token = login.json()["token"];
  const testkit::Fields auth = {{"Authorization", "Bearer " + token}};

  if (serve_seconds > 0) {  // for wrk (bench/run rest)
    std::cout << "PORT " << f.server->port() << "\nTOKEN " << token << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(serve_seconds));
    return 0;
  }
  std::cout << "Dati: " << kPeople << " persone; " << std::thread::hardware_concurrency() << " core, " << server_threads
            << " thread del server, " << kClients << " client, " << per_client << " richieste ciascuno\n";
  std::vector<testkit::Client> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(f.client());

  report("GET /api/v1/persone?limit=100 (pagine varie)", bench::measure(clients, clients.size(), per_client, [&](testkit::Client& c, std::size_t t, int i) {
           int skip = static_cast<int>((t * 997 + static_cast<std::size_t>(i + 1) * 131) % (kPeople - 100));
           return c.get("/api/v1/persone?limit=100&skip=" + std::to_string(skip), auth);
         }));
  report("GET /api/v1/persone/{id}", bench::measure(clients, clients.size(), per_client, [&](testkit::Client& c, std::size_t t, int i) {
           return c.get("/api/v1/persone/" + std::to_string(1 + (t * 613 + static_cast<std::size_t>(i + 1) * 37) % kPeople), auth);
         }));
  report("GET /api/v1/persone?cognome=ros&limit=100", bench::measure(clients, clients.size(), per_client, [&](testkit::Client& c, std::size_t, int) {
           return c.get("/api/v1/persone?cognome=ros&limit=100", auth);
         }));
  // Each client updates people of its own, sending the version it read.
  report("GET, poi PUT /api/v1/persone/{id} + version", bench::measure(clients, clients.size(), per_client / 4 + 1, [&](testkit::Client& c, std::size_t t, int i) {
           std::string url = "/api/v1/persone/" + std::to_string(1 + t * 500 + static_cast<std::size_t>(i + 1) % 500);
           auto cur = c.get(url, auth).json();
           Json body = {{"note", "aggiornata " + std::to_string(i)}, {"version", cur["version"]}};
           return c.request("PUT", url, body.dump(), "application/json", auth);
         }));
  return 0;
}
