// The operation log: its writer and the /log page with its filters and pages.
#include <gtest/gtest.h>

#include <regex>

#include "app/core/registry.h"
#include "app_fixture.h"

using apptest::AppFixture;
using novatrio::LogOperazione;
using novatrio::log_operazioni_table;
using novatrio::Pratica;
using novatrio::pratiche_table;
using novatrio::Utente;
using novatrio::utenti_table;
using platform::Json;

namespace {

std::int64_t add_user(AppFixture& f, const std::string& email, const std::string& cognome, const std::string& nome) {
  auto db = f.db();
  Utente u;
  u.email = email;
  u.password_hash = novatrio::hash_password("parola-1");
  u.cognome = cognome;
  u.nome = nome;
  utenti_table().insert(db, u);
  db.commit();
  return u.id;
}

std::int64_t add_practice(AppFixture& f, std::int64_t numero) {
  auto db = f.db();
  Pratica p;
  p.numero = numero;
  pratiche_table().insert(db, p);
  db.commit();
  return p.id;
}

std::int64_t add_entry(platform::sql::Session& db, const std::string& timestamp, std::optional<std::int64_t> user,
                       const std::string& azione, const std::string& entita, std::optional<std::int64_t> entita_id,
                       std::optional<std::string> dettagli = std::nullopt) {
  LogOperazione e;
  e.timestamp = timestamp;
  e.utente_id = user;
  e.azione = azione;
  e.entita = entita;
  e.entita_id = entita_id;
  e.dettagli = std::move(dettagli);
  log_operazioni_table().insert(db, e);
  return e.id;
}

// The entry ids of a rendered page, in the order shown.
std::vector<std::int64_t> shown_ids(const std::string& html) {
  static const std::regex re("data-log-id=\"(\\d+)\"");
  std::vector<std::int64_t> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoll((*it)[1]));
  return out;
}

bool contains(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

std::vector<LogOperazione> all_entries(AppFixture& f) {
  auto db = f.db();
  return log_operazioni_table().select(db, "ORDER BY id");
}

}  // namespace

TEST(LogWriter, WritesOneUncommittedEntryPerSignedInCall) {
  AppFixture f;
  f.client().get("/login");
  Utente admin;
  {
    auto db = f.db();
    admin = utenti_table().get(db, 1).value();
  }
  auto write = [&admin](platform::sql::Session& db) {
    // No user: nothing written, no failure.
    novatrio::log_operazione(db, nullptr, "crea_persona", "Persona", 2, Json{{"label", "X"}});
    novatrio::log_operazione(db, &admin, "crea_persona", "Persona", 3, Json::object());
    novatrio::log_operazione(db, &admin, "elimina_persona", "Persona", 4);
    novatrio::log_operazione(db, &admin, "modifica_persona", "Persona", 5,
                             Json{{"label", "Cantù Niccolò (Città Srl)"}, {"email", "n@c.it"}, {"pec", nullptr}});
    novatrio::log_operazione(db, &admin, "import_pratiche_xml", "Pratica", std::nullopt,
                             Json{{"file", "vecchio.xml"}, {"created", 2}, {"skipped_existing", 0}});
  };
  {
    auto db = f.db();
    write(db);  // and never committed: the caller decides
  }
  EXPECT_TRUE(all_entries(f).empty());
  {
    auto db = f.db();
    write(db);
    db.commit();
  }
  auto rows = all_entries(f);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& e : rows) {
    EXPECT_EQ(e.utente_id, admin.id);
    EXPECT_EQ(e.timestamp.size(), 19u) << e.timestamp;  // the database's default, whole seconds
  }
  EXPECT_EQ(rows[0].entita_id, 3);
  EXPECT_EQ(rows[0].dettagli, std::nullopt);  // an empty map stores null
  EXPECT_EQ(rows[1].dettagli, std::nullopt);
  const std::string accented = R"j({"label": "Cantù Niccolò (Città Srl)", "email": "n@c.it", "pec": null})j";
  EXPECT_EQ(rows[2].dettagli, accented);
  EXPECT_EQ(rows[3].entita_id, std::nullopt);
  EXPECT_EQ(rows[3].dettagli, R"({"file": "vecchio.xml", "created": 2, "skipped_existing": 0})");
}

// Five entries over three days, two users, practices kept, deleted and many.
struct LogPage : ::testing::Test {
  AppFixture f;
  testkit::Client c = f.signed_in();
  std::int64_t admin = 1, bianchi = 0, p7 = 0, p8 = 0, p9 = 0;
  std::int64_t e1 = 0, e2 = 0, e3 = 0, e4 = 0, e5 = 0;

  void SetUp() override {
    bianchi = add_user(f, "bianchi@studio.test", "Bianchi", "Anna");
    p7 = add_practice(f, 7);
    p8 = add_practice(f, 8);
    p9 = add_practice(f, 9);
    auto db = f.db();
    e1 = add_entry(db, "2024-03-10 00:00:00", admin, "crea_persona", "Persona", 5,
                   R"({"label": "Rossi Mario <b>", "email": null, "pec": null})");
    e2 = add_entry(db, "2024-03-10 23:59:59", bianchi, "modifica_pratica", "Pratica", p7,
                   R"({"numero": 7, "in_corso": true, "responsabile_id": null})");
    e3 = add_entry(db, "2024-03-11 00:00:00", admin, "crea_pratica", "Pratica", p8, R"({"numero": 8})");
    e4 = add_entry(db, "2024-03-12 12:00:00", bianchi, "elimina_pratica", "Pratica", p9, R"({"numero": 9})");
    e5 = add_entry(db, "2024-03-12 13:00:00", admin, "import_pratiche_xml", "Pratica", std::nullopt);
    db.commit();
    ASSERT_TRUE(pratiche_table().remove(db, p9));
    db.commit();
  }

  std::vector<std::int64_t> all() const { return {e5, e4, e3, e2, e1}; }
};

TEST_F(LogPage, FiltersSelectTheEntries) {
  std::string b = std::to_string(bianchi);
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", all()},
      {"?data_da=2024-03-11", {e5, e4, e3}},
      {"?data_a=2024-03-10", {e2, e1}},  // down to the day's last second
      {"?data_da=2024-03-10&data_a=2024-03-10", {e2, e1}},  // and from its midnight
      {"?data_da=2024-03-12&data_a=2024-03-10", {}},
      {"?data_da=+2024-03-12+", {e5, e4}},
      {"?data_da=10%2F03%2F2024&data_a=2024-02-30", all()},
      {"?utente_id=+" + b + "+", {e4, e2}},
      {"?utente_id=abc", all()},
      {"?utente_id=", all()},
      {"?pratica_numero=7", {e2}},
      {"?pratica_numero=%208%20", {e3}},
      {"?pratica_numero=999", {}},
      {"?pratica_numero=9", {}},  // its practice is gone
      {"?pratica_numero=abc", all()},
      {"?pratica_numero=7&utente_id=" + b, {e2}},
      {"?pratica_numero=7&utente_id=1", {}},
      {"?utente_id=1&data_da=2024-03-11&data_a=2024-03-12", {e5, e3}},
  };
  for (const auto& k : cases) {
    auto r = c.get("/log" + k.query);
    ASSERT_EQ(r.status, 200) << k.query;
    EXPECT_EQ(shown_ids(r.body), k.ids) << k.query;
  }
}

TEST_F(LogPage, RowsShowTimeUserActionAndLinks) {
  auto r = c.get("/log");
  ASSERT_EQ(r.status, 200);
  const std::string& body = r.body;
  EXPECT_TRUE(contains(body, "10/03/2024 23:59:59"));
  EXPECT_TRUE(contains(body, "10/03/2024 00:00:00"));
  EXPECT_TRUE(contains(body, "Bianchi Anna"));
  EXPECT_TRUE(contains(body, "Modifica pratica"));
  EXPECT_TRUE(contains(body, "href=\"/persone/5/edit\""));
  EXPECT_TRUE(contains(body, "<a href=\"/pratiche/" + std::to_string(p7) + "/edit\">Pratica n. 7</a>"));
  EXPECT_TRUE(contains(body, "Pratica n. 8"));
  // The deleted practice still lists, without a number or a link.
  EXPECT_FALSE(contains(body, "/pratiche/" + std::to_string(p9) + "/edit"));
  EXPECT_FALSE(contains(body, "Pratica n. 9"));
  EXPECT_EQ(shown_ids(body).size(), 5u);
  // Details readable, a label and a value per member, escaped.
  EXPECT_TRUE(contains(body, "<dt>Nome</dt> <dd>Rossi Mario &lt;b&gt;</dd>"));
  EXPECT_TRUE(contains(body, "<dt>E-mail</dt> <dd>—</dd>"));
  EXPECT_TRUE(contains(body, "<dt>Stato</dt> <dd>In corso</dd>"));
  EXPECT_FALSE(contains(body, "Rossi Mario <b>"));
}

TEST_F(LogPage, DetailsReadAsTheOfficeNamesThem) {
  struct Case {
    const char* dettagli;
    std::vector<std::string> shown;
  } cases[] = {
      {R"({"numero": 12, "persona_id": 5})", {"<dt>Numero</dt> <dd>12</dd>", "<dt>Persona</dt> <dd><a href=\"/persone/5/edit\">5</a></dd>"}},
      {R"({"numero": 3, "in_corso": false, "responsabile_id": 1})",
       {"<dt>Stato</dt> <dd>In archivio</dd>", "<dt>Responsabile</dt> <dd>Novatrio Amministratore</dd>"}},
      {R"({"filename": "atto.pdf", "display_name": "Atto di citazione"})",
       {"<dt>File</dt> <dd>atto.pdf</dd>", "<dt>Nome mostrato</dt> <dd>Atto di citazione</dd>"}},
      {R"({"curia": "Tribunale di Pavia", "valore_causa": 25000, "rg_numero": null, "altro": true})",
       {"<dt>Autorità giudiziaria</dt> <dd>Tribunale di Pavia</dd>", "<dt>Valore della causa</dt> <dd>25000</dd>",
        "<dt>Numero RG</dt> <dd>—</dd>", "<dt>altro</dt> <dd>sì</dd>"}},
      {"testo libero", {"<dt>Dettagli</dt> <dd>testo libero</dd>"}},
  };
  for (const auto& k : cases) {
    {
      auto db = f.db();
      add_entry(db, "2024-04-01 10:00:00", admin, "modifica_pratica", "Pratica", p7, k.dettagli);
      db.commit();
    }
    auto body = c.get("/log?data_da=2024-04-01").body;
    for (const auto& text : k.shown) EXPECT_TRUE(contains(body, text)) << k.dettagli << ": " << text;
    auto db = f.db();
    db.exec("DELETE FROM log_operazioni WHERE timestamp >= '2024-04-01'");
    db.commit();
  }
}

TEST_F(LogPage, OpenToEverySignedInUserOnly) {
  auto other = f.signed_in("bianchi@studio.test", "parola-1");
  auto r = other.get("/log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(shown_ids(r.body).size(), 5u);
  auto anonymous = f.client().get("/log");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/login");
}

TEST_F(LogPage, FilterFieldsReturnAsTyped) {
  std::string b = std::to_string(bianchi);
  auto r = c.get("/log?utente_id=+" + b + "+&pratica_numero=+7+&data_da=+2024-03-10&data_a=abc");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(shown_ids(r.body), std::vector<std::int64_t>{e2});
  EXPECT_TRUE(contains(r.body, "<option value=\"" + b + "\" selected>Bianchi Anna</option>"));
  for (const char* typed : {"value=\" 7 \"", "value=\" 2024-03-10\"", "value=\"abc\""})
    EXPECT_TRUE(contains(r.body, typed)) << typed;
  // An id that names no user stays chosen as typed.
  auto unknown = c.get("/log?utente_id=999");
  EXPECT_TRUE(shown_ids(unknown.body).empty());
  EXPECT_TRUE(contains(unknown.body, "<option value=\"999\" selected>"));
}

TEST(LogPaging, PageNumbersAndLinksKeepTheFilters) {
  AppFixture f;
  auto c = f.signed_in();
  auto empty = c.get("/log?page=4");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "0 operazioni · pagina 1 di 1"));
  EXPECT_TRUE(contains(empty.body, "Nessuna operazione registrata."));

  std::int64_t other = add_user(f, "verdi@studio.test", "Verdi", "Luca");
  std::vector<std::int64_t> ids;  // oldest first
  {
    auto db = f.db();
    for (int i = 0; i < 120; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-01-05 %02d:%02d:00", i / 60, i % 60);
      ids.push_back(add_entry(db, ts, 1, "crea_persona", "Persona", i));
    }
    add_entry(db, "2023-12-31 10:00:00", other, "crea_persona", "Persona", 999);
    db.commit();
  }
  // Newest first: page 1 starts at the last entry written.
  auto first_of = [&](std::size_t page) { return ids[ids.size() - 1 - (page - 1) * 50]; };
  struct Case {
    std::string page;
    std::size_t shown_page;
    std::size_t rows;
  } cases[] = {
      {"", 1, 50}, {"0", 1, 50}, {"-3", 1, 50}, {"abc", 1, 50}, {"1.5", 1, 50},
      {"2", 2, 50}, {"+2+", 2, 50}, {"3", 3, 21}, {"99", 3, 21}, {"99999999999999999999999", 3, 21},
  };
  for (const auto& k : cases) {
    auto r = c.get("/log?page=" + k.page);
    ASSERT_EQ(r.status, 200) << k.page;
    auto shown = shown_ids(r.body);
    ASSERT_EQ(shown.size(), k.rows) << k.page;
    if (k.shown_page < 3) {
      EXPECT_EQ(shown.front(), first_of(k.shown_page)) << k.page;
    }
    EXPECT_TRUE(contains(r.body, "121 operazioni · pagina " + std::to_string(k.shown_page) + " di 3")) << k.page;
  }
  // The links carry every filter as typed, blanks and all.
  auto r = c.get("/log?page=2&utente_id=+1+&data_a=2024-01-31");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(shown_ids(r.body).size(), 50u);
  for (const char* link : {"/log?page=1&amp;utente_id=%201%20&amp;data_a=2024-01-31",
                           "/log?page=3&amp;utente_id=%201%20&amp;data_a=2024-01-31"})
    EXPECT_TRUE(contains(r.body, link)) << link;
  EXPECT_FALSE(contains(r.body, "pratica_numero=&"));
}
