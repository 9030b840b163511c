// The REST resources over HTTP: lists with paging and filters, creates and
// updates checked against the columns, optimistic locking on `version`
// (also between two writers at once), deletes with what the records own.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "api_support.h"
#include "app/registry/attachments.h"

namespace {

using apitest::ApiClient;
using apitest::ApiFixture;
using platform::Json;

std::vector<std::string> column(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key].is_null() ? "null" : e[key].is_string() ? e[key].get<std::string>() : e[key].dump());
  return out;
}

std::int64_t count(ApiFixture& f, const std::string& table) {
  return f.db().scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
}

std::int64_t add_persona(ApiFixture& f, const std::string& cognome, const std::string& nome = "") {
  auto s = f.db();
  s.exec("INSERT INTO persone (cognome, nome) VALUES (?, ?)", cognome, nome.empty() ? std::optional<std::string>() : nome);
  std::int64_t id = s.last_insert_id();
  s.commit();
  return id;
}

TEST(ApiResources, InformationIsOpenAndResourcesAreNot) {
  ApiFixture f;
  auto c = f.client();
  EXPECT_EQ(c.get("/api/v1/version").json(),
            (Json{{"version", "0.20.0"}, {"app", "Novatrio"}, {"api_version", "v1"}, {"status", "online"}}));
  auto models = c.get("/api/v1/models").json();
  EXPECT_EQ(models["count"], 10);
  EXPECT_EQ(models["models"][0], "persone");
  EXPECT_EQ(models["models"][9], "log_operazioni");
  EXPECT_EQ(c.get("/api/v1/health").json()["status"], "healthy");
  for (const char* path : {"/api/v1/persone", "/api/v1/pratiche/1", "/api/v1/utenti", "/api/v1/documenti",
                           "/api/v1/movimenti", "/api/v1/persone/abc"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json()["detail"], "Token di autenticazione mancante") << path;
  }
}

TEST(ApiResources, PeopleFiltersUseLikeWithItsWildcards) {
  ApiFixture f;
  for (auto [c, n] : std::vector<std::pair<const char*, const char*>>{
           {"Rossi", "Mario"}, {"ROSSINI", "Anna"}, {"Bianchi", "Rosa"}, {"Rossetti", "Mario"}, {"Ro_ssi", "Ugo"},
           {"50% Rossi", "Ada"}})
    add_persona(f, c, n);
  ApiClient api = apitest::api_client(f);
  struct Case {
    const char* query;
    std::vector<std::string> cognomi;
  } cases[] = {
      {"cognome=ros", {"Rossi", "ROSSINI", "Rossetti", "50% Rossi"}},
      {"cognome=r_ss", {"Rossi", "ROSSINI", "Rossetti", "50% Rossi"}},  // _ is any one character
      {"cognome=o%25i", {"Rossi", "ROSSINI", "Rossetti", "Ro_ssi", "50% Rossi"}},  // % is any run of characters
      {"cognome=ros&nome=mario", {"Rossi", "Rossetti"}},
      {"nome=ros", {"Bianchi"}},
      {"cognome=", {"Rossi", "ROSSINI", "Bianchi", "Rossetti", "Ro_ssi", "50% Rossi"}},
      {"cognome=zzz", {}},
      {"skip=1&limit=2", {"ROSSINI", "Bianchi"}},
      {"skip=10", {}},
  };
  for (const auto& k : cases) {
    auto r = api.get(std::string("/api/v1/persone?") + k.query);
    ASSERT_EQ(r.status, 200) << k.query << r.body;
    EXPECT_EQ(column(r.json(), "cognome"), k.cognomi) << k.query;
  }
}

TEST(ApiResources, PagingOutOfBoundsIsRefusedByValidation) {
  ApiFixture f;
  ApiClient api = apitest::api_client(f);
  struct Case {
    const char* query;
    int status;
    const char* field;
  } cases[] = {
      {"limit=0", 422, "limit"},    {"limit=1001", 422, "limit"}, {"limit=abc", 422, "limit"},
      {"skip=-1", 422, "skip"},     {"skip=1.5", 422, "skip"},    {"limit=1000", 200, ""},
      {"limit=1", 200, ""},         {"in_corso=forse", 422, "in_corso"},
  };
  for (const auto& k : cases) {
    const char* resource = std::string(k.query).rfind("in_corso", 0) == 0 ? "/api/v1/pratiche?" : "/api/v1/persone?";
    auto r = api.get(resource + std::string(k.query));
    EXPECT_EQ(r.status, k.status) << k.query;
    if (k.status == 422) {
      EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", k.field})) << k.query;
    }
  }
}

TEST(ApiResources, PracticeFiltersOnStateAndDigits) {
  ApiFixture f;
  {
    auto s = f.db();
    for (auto [n, open] : std::vector<std::pair<int, bool>>{{2, true}, {12, false}, {20, true}, {31, true}, {7, false}})
      s.exec("INSERT INTO pratiche (numero, in_corso) VALUES (?, ?)", n, open);
    s.commit();
  }
  ApiClient api = apitest::api_client(f);
  struct Case {
    const char* query;
    std::vector<std::string> numeri;
  } cases[] = {
      {"", {"2", "12", "20", "31", "7"}},    {"in_corso=true", {"2", "20", "31"}}, {"in_corso=false", {"12", "7"}},
      {"numero=2", {"2", "12", "20"}},       {"numero=2&in_corso=false", {"12"}}, {"numero=%25", {}},
  };
  for (const auto& k : cases) {
    auto r = api.get(std::string("/api/v1/pratiche?") + k.query);
    ASSERT_EQ(r.status, 200) << k.query;
    EXPECT_EQ(column(r.json(), "numero"), k.numeri) << k.query;
  }
}

TEST(ApiResources, CreateStoresWhatTheColumnsAccept) {
  ApiFixture f;
  ApiClient api = apitest::api_client(f);
  auto r = api.post("/api/v1/persone", {{"id", 999}, {"cognome", "Verdi"}, {"is_cliente", true}, {"clienti", {1, 2}},
                                        {"cogome", "refuso"}});
  ASSERT_EQ(r.status, 201) << r.body;
  Json p = r.json();
  EXPECT_NE(p["id"], 999);
  EXPECT_EQ(p["cognome"], "Verdi");
  EXPECT_EQ(p["classificazione"], "fisica") << "defaults filled in";
  EXPECT_EQ(p["version"], 1);
  EXPECT_EQ(p.begin().key(), "id");
  EXPECT_EQ(api.get("/api/v1/persone/" + p["id"].dump()).json(), p);
  EXPECT_EQ(count(f, "log_operazioni"), 0) << "the REST interface writes no log entries";

  struct Case {
    Json body;
    const char* detail_has;
  } refused[] = {
      {{{"cognome", 12}}, "cognome"},
      {{{"classificazione", "altro"}}, "classificazione"},
      {{{"is_cliente", 1}}, "is_cliente"},
      {{{"created_at", "2025-01-01T10:00:00"}}, "created_at"},
      {{{"version", "3"}}, "version"},
      {{{"cognome", std::string("a\0b", 3)}}, "cognome"},
  };
  for (const auto& k : refused) {
    auto bad = api.post("/api/v1/persone", k.body);
    EXPECT_EQ(bad.status, 400) << k.body.dump();
    EXPECT_NE(bad.json()["detail"].get<std::string>().find(k.detail_has), std::string::npos) << bad.body;
  }
  EXPECT_EQ(count(f, "persone"), 1) << "nothing of a refused create is stored";
  EXPECT_TRUE(f.log->contains("ERROR Errore creazione persona: Valore non valido per cognome"));
  EXPECT_EQ(api.post("/api/v1/persone", Json::array()).status, 422);
}

TEST(ApiResources, APracticeNeedsANewNumberInRange) {
  ApiFixture f;
  ApiClient api = apitest::api_client(f);
  auto made = api.post("/api/v1/pratiche", {{"numero", 5}, {"curia", "Tribunale di Roma"}, {"in_corso", false}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["in_corso"], false);
  EXPECT_EQ(count(f, "pratiche"), 1);
  struct Case {
    Json body;
    const char* detail;
  } cases[] = {
      {{{"numero", 5}}, "Numero pratica 5 già esistente."},
      {{{"curia", "Senza numero"}}, "Valore obbligatorio mancante per numero."},
      {{{"numero", "6"}}, "Valore non valido per numero: Deve essere un numero intero."},
      {{{"numero", 0}}, "Il numero della pratica deve essere un numero intero da 1 a 999.999.999."},
      {{{"numero", 8}, {"responsabile_id", 4242}}, "Un riferimento indica un record che non esiste."},
      {{{"numero", 9}, {"curia", std::string(121, 'x')}}, "Valore non valido per curia: Al massimo 120 caratteri."},
  };
  for (const auto& k : cases) {
    auto r = api.post("/api/v1/pratiche", k.body);
    EXPECT_EQ(r.status, 400) << k.body.dump();
    EXPECT_EQ(r.json()["detail"], k.detail);
  }
  EXPECT_EQ(count(f, "pratiche"), 1);
  EXPECT_EQ(count(f, "log_operazioni"), 0);
}

TEST(ApiResources, UpdatesLockOnTheVersionTheyRead) {
  ApiFixture f;
  std::int64_t id = add_persona(f, "Neri", "Lia");
  ApiClient api = apitest::api_client(f);
  const std::string url = "/api/v1/persone/" + std::to_string(id);
  Json body = {{"nome", "Giulia"}, {"version", 1}};
  auto ok = api.put(url, body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["version"], 2);
  EXPECT_EQ(ok.json()["nome"], "Giulia");
  EXPECT_EQ(ok.json()["cognome"], "Neri") << "columns not sent keep their value";

  auto stale = api.put(url, body);
  ASSERT_EQ(stale.status, 409);
  Json d = stale.json()["detail"];
  EXPECT_EQ(d["error"], "conflict");
  EXPECT_EQ(d["message"], "Il record è stato modificato da un altro utente");
  EXPECT_EQ(d["client_version"], 1);
  EXPECT_EQ(d["server_version"], 2);
  EXPECT_EQ(d["server_data"], api.get(url).json());

  // The stored version is 2 here; each success moves it on by one.
  struct Case {
    Json version;
    int status;
  } versions[] = {{"2", 409}, {2.0, 200}, {nullptr, 200}, {3, 409}, {true, 409}, {4, 200}};
  std::int64_t expected = 2;
  for (const auto& k : versions) {
    auto r = api.put(url, {{"note", "v"}, {"version", k.version}});
    EXPECT_EQ(r.status, k.status) << k.version.dump();
    if (r.status == 200) {
      EXPECT_EQ(r.json()["version"], ++expected) << k.version.dump();
    }
    if (r.status == 409) {
      EXPECT_EQ(r.json()["detail"]["client_version"], k.version);
    }
  }
  auto without = api.put(url, {{"note", "senza version"}});
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.json()["version"], expected + 1);
  EXPECT_EQ(api.put("/api/v1/persone/99999", body).json()["detail"], "Persona non trovata");
  EXPECT_EQ(api.put(url, Json::array()).status, 422);
}

TEST(ApiResources, APersonsCountryIsAnIsoCode) {
  ApiFixture f;
  ApiClient api = apitest::api_client(f);
  auto made = api.post("/api/v1/persone", {{"cognome", "Verdi"}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["nazione"], "IT") << "in Italy unless told";
  const std::string url = "/api/v1/persone/" + made.json()["id"].dump();
  auto moved = api.put(url, {{"nazione", "DE"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(api.get(url).json()["nazione"], "DE");
  for (const char* bad : {"de", "XX", "ITA", "I", "", "DÃ"}) {
    auto r = api.put(url, {{"nazione", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.json()["detail"].get<std::string>().find("nazione"), std::string::npos) << r.body;
  }
  EXPECT_EQ(api.get(url).json()["nazione"], "DE");
}

TEST(ApiResources, ARefusedUpdateChangesNothing) {
  ApiFixture f;
  std::int64_t id = add_persona(f, "Neri", "Lia");
  ApiClient api = apitest::api_client(f);
  const std::string url = "/api/v1/persone/" + std::to_string(id);
  Json before = api.get(url).json();
  for (const Json& body : {Json{{"nome", "Nuovo"}, {"created_at", "ieri"}},
                           Json{{"nome", "Nuovo"}, {"updated_at", "2025-01-01 00:00:00"}, {"version", 1}},
                           Json{{"nome", "Nuovo"}, {"natura", "pubblica"}}, Json{{"nome", 42}},
                           Json{{"email", "lia@studio.test\r\nBcc: x@y.it"}}, Json{{"pec", "lia@pec.test\n"}},
                           Json{{"cognome", "Ne\vri"}}}) {
    auto r = api.put(url, body);
    EXPECT_EQ(r.status, 400) << body.dump();
  }
  EXPECT_EQ(api.get(url).json(), before) << "version included";
  EXPECT_TRUE(f.log->contains("ERROR Errore aggiornamento persona: Valore non valido per created_at"));

  auto renumber = api.put(url, {{"id", 5000}, {"cognome", "Neri Bianchi"}});
  ASSERT_EQ(renumber.status, 200);
  EXPECT_EQ(renumber.json()["id"], id);
}

TEST(ApiResources, TwoWritersWithOneVersionGetOneSuccessAndOneConflict) {
  ApiFixture f;
  std::int64_t id = add_persona(f, "Conti", "Elsa");
  ApiClient a = apitest::api_client(f), b = apitest::api_client(f);
  const std::string url = "/api/v1/persone/" + std::to_string(id);
  for (int round = 0; round < 25; ++round) {
    std::int64_t version = a.get(url).json()["version"];
    std::latch go(2);
    int sa = 0, sb = 0;
    std::thread ta([&] {
      go.arrive_and_wait();
      sa = a.put(url, {{"note", "A"}, {"version", version}}).status;
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      sb = b.put(url, {{"note", "B"}, {"version", version}}).status;
    });
    ta.join();
    tb.join();
    ASSERT_EQ(std::min(sa, sb), 200) << "round " << round;
    ASSERT_EQ(std::max(sa, sb), 409) << "round " << round;
    EXPECT_EQ(a.get(url).json()["version"], version + 1);
  }
}

TEST(ApiResources, DeletesTakeWhatTheRecordsOwn) {
  ApiFixture f;
  std::int64_t persona = add_persona(f, "Gallo"), avvocato = add_persona(f, "Avv. Riva");
  std::int64_t pratica = 0;
  {
    auto s = f.db();
    s.exec("INSERT INTO pratiche (numero) VALUES (1)");
    pratica = s.last_insert_id();
    s.exec("INSERT INTO persone_documenti (persona_id, filename, display_name) VALUES (?, 'a.pdf', 'A')", persona);
    s.exec("INSERT INTO pratica_clienti (pratica_id, persona_id) VALUES (?, ?)", pratica, persona);
    s.exec("INSERT INTO pratica_clienti_prof (pratica_cliente_id, professionista_id, ruolo) VALUES (?, ?, 'avvocato')",
           s.last_insert_id(), avvocato);
    s.exec("INSERT INTO pratica_controparti (pratica_id, persona_id) VALUES (?, ?)", pratica, avvocato);
    s.exec("INSERT INTO pratica_giudici (pratica_id, persona_id) VALUES (?, ?)", pratica, avvocato);
    s.exec("INSERT INTO pratica_ctu (pratica_id, persona_id) VALUES (?, ?)", pratica, avvocato);
    s.exec("INSERT INTO documenti_onorari (tipo, stato, persona_id, pratica_id) VALUES ('parcella', 'bozza', ?, ?)",
           persona, pratica);
    s.commit();
  }
  namespace fs = std::filesystem;
  fs::path folder = novatrio::documents_dir(*f.app, novatrio::DocOwner::persona, persona);
  fs::create_directories(folder);
  std::ofstream(folder / "a.pdf") << "%PDF";
  ApiClient api = apitest::api_client(f);
  auto gone = api.del("/api/v1/persone/" + std::to_string(persona));
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_FALSE(fs::exists(folder)) << "a person given the same id later must not find these documents";
  EXPECT_EQ(count(f, "persone_documenti"), 0);
  EXPECT_EQ(count(f, "pratica_clienti"), 0);
  EXPECT_EQ(count(f, "pratica_clienti_prof"), 0);
  EXPECT_EQ(api.get("/api/v1/persone/" + std::to_string(persona)).json()["detail"], "Persona non trovata");

  EXPECT_EQ(api.del("/api/v1/pratiche/" + std::to_string(pratica)).status, 204);
  for (const char* t : {"pratica_controparti", "pratica_giudici", "pratica_ctu", "pratiche"}) EXPECT_EQ(count(f, t), 0) << t;
  auto doc = api.get("/api/v1/documenti").json();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_TRUE(doc[0]["persona_id"].is_null());
  EXPECT_TRUE(doc[0]["pratica_id"].is_null());
  EXPECT_EQ(count(f, "log_operazioni"), 0);
  EXPECT_EQ(api.del("/api/v1/pratiche/" + std::to_string(pratica)).json()["detail"], "Pratica non trovata");
}

TEST(ApiResources, ReadOnlyResourcesShowTheirRecords) {
  ApiFixture f;
  {
    auto s = f.db();
    s.exec("INSERT INTO documenti_onorari (tipo, stato, totale, data_documento) VALUES ('fattura', 'emessa', '150.00', "
           "'2025-02-03')");
    s.exec("INSERT INTO movimenti_contabili (data_movimento, tipo, importo) VALUES ('2025-02-04', 'entrata', '150.00')");
    s.commit();
  }
  ApiClient api = apitest::api_client(f);
  auto users = api.get("/api/v1/utenti");
  ASSERT_EQ(users.status, 200);
  EXPECT_EQ(users.json()[0]["email"], apptest::kAdminEmail);
  EXPECT_EQ(users.body.find("password_hash"), std::string::npos);
  EXPECT_EQ(api.get("/api/v1/utenti/1").body.find("password_hash"), std::string::npos);
  EXPECT_EQ(api.get("/api/v1/utenti/77").json()["detail"], "Utente non trovato");

  Json doc = api.get("/api/v1/documenti/1").json();
  EXPECT_EQ(doc["totale"], "150.00");
  EXPECT_EQ(doc["data_documento"], "2025-02-03");
  EXPECT_EQ(doc["tipo"], "fattura");
  EXPECT_EQ(api.get("/api/v1/documenti/2").json()["detail"], "Documento non trovato");
  Json mov = api.get("/api/v1/movimenti").json();
  ASSERT_EQ(mov.size(), 1u);
  EXPECT_EQ(mov[0]["importo"], "150.00");
  EXPECT_EQ(api.get("/api/v1/movimenti/1").status, 404) << "movements are listed only";
  EXPECT_EQ(api.post("/api/v1/utenti", {{"email", "x@y.z"}}).status, 405);
}

TEST(ApiResources, TheConflictPageIsASignedInPage) {
  ApiFixture f;
  auto anonymous = f.client().get("/demo/conflict");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/login");
  auto page = f.signed_in().get("/demo/conflict");
  ASSERT_EQ(page.status, 200);
  for (const char* part : {"id=\"editor-a\"", "id=\"editor-b\"", "/static/js/conflict_demo.js", apptest::kAdminEmail})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  EXPECT_EQ(f.client().get("/static/js/conflict_demo.js").status, 200);
}

// Stored times are UTC; JSON shows the server's wall clock, summer time included.
TEST(ApiResources, TimesTravelAsServerLocalTime) {
  ApiFixture f;
  std::string previous = getenv("TZ") ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  {
    auto s = f.db();
    s.exec("INSERT INTO persone (cognome, created_at, updated_at) VALUES ('Inverno', '2025-01-15 10:00:00', "
           "'2025-07-15 10:00:00')");
    s.commit();
  }
  ApiClient api = apitest::api_client(f);
  Json p = api.get("/api/v1/persone").json()[0];
  if (had) setenv("TZ", previous.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(p["created_at"], "2025-01-15T11:00:00");
  EXPECT_EQ(p["updated_at"], "2025-07-15T12:00:00");
}

}  // namespace
