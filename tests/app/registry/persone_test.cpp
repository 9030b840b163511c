// The people register through the real server: search, filters, form rules,
// refusals, the operation log and the person page's practices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>

#include "app/core/database.h"
#include "app/office/office.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "platform/util/fold.h"
#include "app_fixture.h"
#include "upgrade_support.h"

using apptest::AppFixture;
using novatrio::Persona;
using novatrio::persone_table;

namespace {

struct People : ::testing::Test {
  AppFixture f;
  testkit::Client c = f.signed_in();

  std::int64_t add(Persona p) {
    auto db = f.db();
    persone_table().insert(db, p);
    db.commit();
    return p.id;
  }
  Persona get(std::int64_t id) {
    auto db = f.db();
    auto p = persone_table().get(db, id);
    if (!p) throw std::runtime_error("no person " + std::to_string(id));
    return *p;
  }
  std::int64_t count() {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone");
  }
  // Ids listed by the list page, in order.
  std::vector<std::int64_t> listed(const std::string& query) {
    auto r = c.get("/persone" + query);
    EXPECT_EQ(r.status, 200) << query;
    std::vector<std::int64_t> ids;
    static const std::regex row("data-person-id=\"([0-9]+)\"");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), row), end; it != end; ++it)
      ids.push_back(std::stoll((*it)[1]));
    return ids;
  }
  std::int64_t created_id(const testkit::Reply& r) {
    EXPECT_EQ(r.status, 303);
    static const std::regex loc("/persone/([0-9]+)/edit\\?created=1");
    std::smatch m;
    std::string l = r.header("location").value_or("");
    if (!std::regex_match(l, m, loc)) throw std::runtime_error("unexpected location " + l);
    return std::stoll(m[1]);
  }
  struct LogRow {
    std::string azione, entita;
    std::int64_t entita_id;
    std::string dettagli;
  };
  std::vector<LogRow> logs() {
    auto db = f.db();
    std::vector<LogRow> out;
    for (const auto& r : db.query("SELECT azione, entita, entita_id, dettagli FROM log_operazioni ORDER BY id"))
      out.push_back({r.get<std::string>("azione"), r.get<std::string>("entita"), r.get<std::int64_t>("entita_id"),
                     r.get<std::optional<std::string>>("dettagli").value_or("")});
    return out;
  }
};

Persona named(std::string cognome, std::string nome = "", std::string den = "") {
  Persona p;
  if (!cognome.empty()) p.cognome = cognome;
  if (!nome.empty()) p.nome = nome;
  if (!den.empty()) p.denominazione = den;
  return p;
}

}  // namespace

TEST_F(People, SearchIsALiteralCaseFoldedSubstring) {
  auto sconto = add(named("Sconto 50%"));
  auto via500 = add(named("Via 500"));
  auto under = add(named("a_b"));
  auto axb = add(named("axb"));
  auto studio = add(named("", "", "Studio Rossi Associati"));
  auto rossi = add(named("rossi"));
  auto accent = add(named("Città"));
  auto slash = add(named("C:\\dati"));
  struct Case {
    std::string query;
    std::set<std::int64_t> want;
  } cases[] = {
      {"?q=50%25", {sconto}},
      {"?q=50", {sconto, via500}},
      {"?q=a_b", {under}},
      {"?q=%25", {sconto}},
      {"?q=+Rossi+", {studio}},          // the spaces are part of the text
      {"?q=ROSSI", {studio, rossi}},     // A to Z fold
      {"?q=CITT%C3%80", {accent}},       // accents and case do not count
      {"?q=citt%C3%A0", {accent}},
      {"?q=citta", {accent}},
      {"?q=C%3A%5Cdati", {slash}},
      {"?q=", {sconto, via500, under, axb, studio, rossi, accent, slash}},
  };
  for (const auto& k : cases) {
    auto ids = listed(k.query);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), k.want) << k.query;
  }
  // Newest first, and the page echoes the text as typed.
  auto all = listed("");
  EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend()));
  EXPECT_NE(c.get("/persone?q=+Rossi+").body.find("value=\" Rossi \""), std::string::npos);
}

TEST_F(People, SearchLooksIntoEveryListedColumn) {
  const char* columns[] = {"denominazione", "cognome", "nome", "email", "pec", "sito_web", "cf",
                           "piva", "iban", "indirizzo", "cap", "citta", "provincia", "telefono_fisso",
                           "telefono_cellulare", "fatt_sdi", "fatt_cig", "fatt_cup", "fatt_cuu", "note"};
  std::map<std::string, std::int64_t> ids;
  for (const char* col : columns) {
    auto db = f.db();
    db.exec("INSERT INTO persone (" + std::string(col) + ") VALUES (?)", std::string("zz-") + col + "-zz");
    ids[col] = db.scalar<std::int64_t>("SELECT MAX(id) FROM persone");
    db.commit();
  }
  for (const char* col : columns) EXPECT_EQ(listed("?q=zz-" + std::string(col) + "-zz"), std::vector<std::int64_t>{ids[col]}) << col;
  EXPECT_EQ(listed("?q=zz-").size(), 20u);
}

TEST_F(People, RoleAndQualificationFiltersCombine) {
  auto mk = [&](bool cli, bool contro, bool avv, bool cons) {
    Persona p = named("X");
    p.is_cliente = cli, p.is_controparte = contro, p.is_avvocato = avv, p.is_consulente = cons;
    return add(p);
  };
  auto cli_avv = mk(true, false, true, false);
  auto cli = mk(true, false, false, false);
  auto avv = mk(false, false, true, false);
  auto contro_cons = mk(false, true, false, true);
  struct Case {
    std::string query;
    std::set<std::int64_t> want;
  } cases[] = {
      {"?ruolo=cliente&qualifica=avvocato", {cli_avv}},
      {"?ruolo=cliente", {cli_avv, cli}},
      {"?qualifica=avvocato", {cli_avv, avv}},
      {"?ruolo=controparte&qualifica=consulente", {contro_cons}},
      {"?ruolo=controparte&qualifica=avvocato", {}},
      {"?ruolo=giudice&qualifica=altro", {cli_avv, cli, avv, contro_cons}},  // unknown values are ignored
      {"?ruolo=cliente&q=zzz", {}},
  };
  for (const auto& k : cases) {
    auto ids = listed(k.query);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), k.want) << k.query;
  }
}

TEST_F(People, CheckboxesUseTheTruthTest) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{"Sì", true}, {" YES ", true}, {"on", true}, {"1", true}, {"TRUE", true}, {"y", true},
               {"si", true}, {"no", false},  {"0", false}, {"off", false}, {"", false}, {std::nullopt, false}};
  for (const auto& k : cases) {
    testkit::Fields fields = {{"cognome", "Prova"}};
    if (k.value)
      for (const char* flag : {"is_cliente", "is_controparte", "is_avvocato", "is_consulente", "fatt_split_payment"})
        fields.emplace_back(flag, *k.value);
    Persona p = get(created_id(c.post_form("/persone/new", fields)));
    std::string label = k.value ? "'" + *k.value + "'" : "absent";
    EXPECT_EQ(p.is_cliente, k.want) << label;
    EXPECT_EQ(p.is_controparte, k.want) << label;
    EXPECT_EQ(p.is_avvocato, k.want) << label;
    EXPECT_EQ(p.is_consulente, k.want) << label;
    EXPECT_EQ(p.fatt_split_payment, k.want) << label;
  }
}

TEST_F(People, CreateStoresTextExactlyAndDefaultsTheEnums) {
  Persona p = get(created_id(c.post_form(
      "/persone/new", {{"cognome", "  de Rossi "}, {"cf", "rssmra80a01h501u"}, {"note", "riga 1\nriga 2"},
                       {"email", "mario@example.it"}, {"classificazione", ""}, {"natura", ""}})));
  EXPECT_EQ(p.cognome, "  de Rossi ");
  EXPECT_EQ(p.cf, "rssmra80a01h501u");
  EXPECT_EQ(p.note, "riga 1\nriga 2");
  EXPECT_EQ(p.classificazione, "fisica");
  EXPECT_EQ(p.natura, "privato");
  EXPECT_EQ(p.nome, "");  // absent text is empty, not null
  EXPECT_EQ(p.version, 1);

  // A form with nothing in it still makes a (nameless, natural, private) person.
  Persona empty = get(created_id(c.post_form("/persone/new", {})));
  EXPECT_EQ(empty.classificazione, "fisica");
  EXPECT_EQ(empty.natura, "privato");
  EXPECT_EQ(empty.denominazione, "");

  Persona pa = get(created_id(c.post_form("/persone/new", {{"classificazione", "giuridica"}, {"natura", "pa"}})));
  EXPECT_EQ(pa.classificazione, "giuridica");
  EXPECT_EQ(pa.natura, "pa");
}

TEST_F(People, UpdateOverwritesEveryFieldButKeepsAnEmptyNature) {
  std::int64_t id = created_id(c.post_form(
      "/persone/new", {{"cognome", "Verdi"}, {"nome", "Anna"}, {"natura", "pa"}, {"is_cliente", "1"}, {"pec", "a@pec.it"}}));
  auto r = c.post_form("/persone/" + std::to_string(id) + "/edit", {{"cognome", "Verdi"}, {"natura", ""}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/persone/" + std::to_string(id) + "/edit?updated=1");
  Persona p = get(id);
  EXPECT_EQ(p.natura, "pa");        // empty keeps the stored nature
  EXPECT_EQ(p.nome, "");            // left out: cleared
  EXPECT_EQ(p.pec, "");
  EXPECT_FALSE(p.is_cliente);
  EXPECT_EQ(p.version, 1);
  c.post_form("/persone/" + std::to_string(id) + "/edit", {{"natura", "privato"}});
  EXPECT_EQ(get(id).natura, "privato");
}

TEST_F(People, EnumValuesOutsideTheListAreRefused) {
  std::int64_t id = created_id(c.post_form("/persone/new", {{"cognome", "Neri"}, {"natura", "pa"}}));
  struct Case {
    testkit::Fields fields;
    const char* message;
  } cases[] = {
      {{{"cognome", "Nuovo"}, {"classificazione", "altro"}}, "Classificazione non valida"},
      {{{"cognome", "Nuovo"}, {"natura", "estera"}}, "Natura non valida"},
      {{{"cognome", "Nuovo"}, {"classificazione", "FISICA"}}, "Classificazione non valida"},
  };
  for (const auto& k : cases) {
    auto before = count();
    auto created = c.post_form("/persone/new", k.fields);
    EXPECT_EQ(created.status, 400);
    EXPECT_NE(created.body.find(k.message), std::string::npos);
    EXPECT_NE(created.body.find("value=\"Nuovo\""), std::string::npos);  // the form keeps what was typed
    EXPECT_EQ(count(), before);

    auto updated = c.post_form("/persone/" + std::to_string(id) + "/edit", k.fields);
    EXPECT_EQ(updated.status, 400);
    EXPECT_NE(updated.body.find(k.message), std::string::npos);
    Persona p = get(id);
    EXPECT_EQ(p.cognome, "Neri");
    EXPECT_EQ(p.natura, "pa");
  }
  EXPECT_EQ(logs().size(), 1u);  // only the first creation
}

TEST_F(People, OperationLogEntriesAndLabels) {
  struct Case {
    testkit::Fields fields;
    std::string label;
  } cases[] = {
      {{{"cognome", "Rossi"}, {"nome", "Mario"}, {"denominazione", "Rossi Srl"}}, "Rossi Mario (Rossi Srl)"},
      {{{"cognome", "Bianchi"}}, "Bianchi"},
      {{{"cognome", " Bianchi "}, {"denominazione", "   "}}, "Bianchi"},
      {{{"denominazione", " ACME Spa "}}, "ACME Spa"},
      {{{"nome", "Luca"}}, "Luca"},
      {{}, "(Senza nome)"},
  };
  for (const auto& k : cases) {
    auto before = logs().size();
    std::int64_t id = created_id(c.post_form("/persone/new", k.fields));
    auto entries = logs();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().azione, "crea_persona");
    EXPECT_EQ(entries.back().entita, "Persona");
    EXPECT_EQ(entries.back().entita_id, id);
    EXPECT_EQ(entries.back().dettagli, novatrio::log_json({{"label", k.label}, {"email", ""}, {"pec", ""}})) << k.label;
    // Practice pages fall back to another text for a nameless person.
    EXPECT_EQ(novatrio::label_persona(get(id)), k.label == "(Senza nome)" ? "(sconosciuto)" : k.label);
  }
  std::int64_t id = created_id(c.post_form("/persone/new", {{"cognome", "Gialli"}, {"email", "g@x.it"}}));
  c.post_form("/persone/" + std::to_string(id) + "/edit", {{"cognome", "Gialli"}, {"pec", "g@pec.it"}});
  c.post_form("/persone/" + std::to_string(id) + "/delete", {});
  auto entries = logs();
  ASSERT_GE(entries.size(), 3u);
  auto n = entries.size();
  EXPECT_EQ(entries[n - 2].azione, "modifica_persona");
  EXPECT_EQ(entries[n - 2].dettagli, R"({"label": "Gialli", "email": "", "pec": "g@pec.it"})");
  EXPECT_EQ(entries[n - 1].azione, "elimina_persona");
  EXPECT_EQ(entries[n - 1].entita_id, id);
  EXPECT_EQ(entries[n - 1].dettagli, R"({"label": "Gialli"})");
}

TEST_F(People, UnknownPersonAndTheGuard) {
  for (const char* method : {"GET", "POST"}) {
    auto r = c.request(method, "/persone/999/edit", method == std::string("POST") ? "cognome=x" : "",
                       method == std::string("POST") ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.json(), platform::Json({{"detail", "Not Found"}}));
  }
  auto del = c.post_form("/persone/999/delete", {});
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.header("location"), "/persone");
  EXPECT_TRUE(logs().empty());
  auto anon = f.client();
  for (const char* path : {"/persone", "/persone/new", "/persone/1/edit"}) {
    auto r = anon.get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("location"), "/login");
  }
  EXPECT_EQ(anon.post_form("/persone/new", {{"cognome", "x"}}).status, 303);
  EXPECT_EQ(count(), 0);
}

TEST_F(People, PagesShowNoticesPracticesAndDeleteConfirmation) {
  auto fresh = c.get("/persone/new");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("action=\"/persone/new\""), std::string::npos);

  std::int64_t id = created_id(c.post_form("/persone/new", {{"cognome", "Blu"}}));
  std::int64_t other = add(named("Altro"));
  {
    auto db = f.db();
    for (int numero : {30, 4, 12}) {
      novatrio::Pratica pr;
      pr.numero = numero;
      novatrio::pratiche_table().insert(db, pr);
      novatrio::PraticaPersona link;
      link.pratica_id = pr.id;
      link.persona_id = numero == 12 ? other : id;
      (numero == 4 ? novatrio::pratica_controparti_table() : novatrio::pratica_clienti_table()).insert(db, link);
      if (numero == 30) {
        link.id = 0;
        link.persona_id = id;
        novatrio::pratica_controparti_table().insert(db, link);
      }
    }
    novatrio::Pratica pr;
    pr.numero = 7;
    novatrio::pratiche_table().insert(db, pr);
    novatrio::PraticaPersona link{0, pr.id, id};
    novatrio::pratica_clienti_table().insert(db, link);
    db.commit();
  }
  auto page = c.get("/persone/" + std::to_string(id) + "/edit?created=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Persona creata."), std::string::npos);
  EXPECT_NE(page.body.find("confirm("), std::string::npos);
  auto section = [&](const std::string& key) {
    auto start = page.body.find("id=\"pratiche-" + key + "\"");
    if (start == std::string::npos) return std::vector<std::string>{};
    auto end = page.body.find("</ul>", start);
    std::vector<std::string> numbers;
    static const std::regex num("Pratica n\\. ([0-9]+)");
    std::string part = page.body.substr(start, end - start);
    for (std::sregex_iterator it(part.begin(), part.end(), num), e; it != e; ++it) numbers.push_back((*it)[1]);
    return numbers;
  };
  EXPECT_EQ(section("cliente"), (std::vector<std::string>{"7", "30"}));
  EXPECT_EQ(section("controparte"), (std::vector<std::string>{"4", "30"}));
  EXPECT_NE(c.get("/persone/" + std::to_string(id) + "/edit?updated=1").body.find("Modifiche salvate."),
            std::string::npos);

  // Deleting the person drops the links and leaves the practices.
  c.post_form("/persone/" + std::to_string(id) + "/delete", {});
  auto db = f.db();
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti WHERE persona_id = ?", id), 0);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_controparti"), 0);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratiche"), 4);
}

TEST_F(People, ListStaysQuickWithTenThousandPeople) {
  {
    auto db = f.db();
    db.begin_write();
    for (int i = 0; i < 10000; ++i) {
      Persona p = named("Cognome" + std::to_string(i), "Nome", i % 10 == 0 ? "Società " + std::to_string(i) + " Srl" : "");
      p.email = "p" + std::to_string(i) + "@example.it";
      p.citta = "Milano";
      p.is_cliente = i % 3 == 0;
      persone_table().insert(db, p);
    }
    db.commit();
  }
  auto t0 = std::chrono::steady_clock::now();
  auto all = c.get("/persone");
  auto t1 = std::chrono::steady_clock::now();
  auto some = listed("?q=cognome99&ruolo=cliente");
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("10000 persone"), std::string::npos);
  // The first rows at once, the rest in chunks that follow one another in
  // the list's order until every person has been listed once.
  EXPECT_LT(all.body.size(), 300u * 1024);
  std::vector<std::int64_t> ids;
  static const std::regex row("data-person-id=\"([0-9]+)\""), more("data-next=\"([^\"]+)\"");
  std::string body = all.body;
  for (int chunk = 0; chunk < 100; ++chunk) {
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) ids.push_back(std::stoll((*it)[1]));
    std::smatch next;
    if (!std::regex_search(body, next, more)) break;
    std::string url = std::regex_replace(next[1].str(), std::regex("&amp;"), "&");
    auto r = c.get(url + "&parte=righe");
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << "rows only";
    body = r.body;
  }
  ASSERT_EQ(ids.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << "newest first, without repeats";
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 10000u);
  std::size_t want = 0;
  for (int i = 0; i < 10000; ++i)
    if (i % 3 == 0 && std::to_string(i).rfind("99", 0) == 0) ++want;
  EXPECT_EQ(some.size(), want);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(t1 - t0), 3000) << "whole list";  // about 0.2 s in a release build
  EXPECT_LT(ms(t2 - t1), 1000) << "filtered list";
}

// The search narrowed by the trigram side table must list exactly what the
// twenty LIKEs alone list, in the same order, whatever the text.
struct PeopleSideTable : People {
  // The plain scan over folded text (accents and case left out), as the
  // list would run it without the side table.
  std::vector<std::int64_t> scanned(const std::string& raw) {
    const std::string text = platform::util::fold_for_search(raw);
    static const char* columns[] = {"denominazione", "cognome", "nome", "email", "pec", "sito_web", "cf",
                                    "piva", "iban", "indirizzo", "cap", "citta", "provincia", "telefono_fisso",
                                    "telefono_cellulare", "fatt_sdi", "fatt_cig", "fatt_cup", "fatt_cuu", "note"};
    std::string sql = "SELECT id FROM persone WHERE 0";
    for (const char* col : columns) sql += std::string(" OR novatrio_fold(") + col + ") LIKE ?1 ESCAPE '\\'";
    std::string pattern = "%";
    for (char ch : text) {
      if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
      pattern += ch;
    }
    auto db = f.db();
    std::vector<std::int64_t> ids;
    for (const auto& r : db.query(sql + " ORDER BY id DESC", pattern + "%")) ids.push_back(r.get<std::int64_t>(0));
    return ids;
  }
  static std::string encoded(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
    return out;
  }
  void expect_same(const std::string& text, std::vector<std::int64_t> want) {
    EXPECT_EQ(scanned(text), want) << "scan: " << text;
    EXPECT_EQ(listed("?q=" + encoded(text)), want) << text;
  }
};

TEST_F(PeopleSideTable, FindsWhatTheScanFinds) {
  auto citta = add(named("Città"));
  auto upper = add(named("CITTÀ DI CASTELLO"));
  auto sconto = add(named("Sconto 50%"));
  auto via500 = add(named("Via 500"));
  auto under = add(named("a_b_c"));
  auto axb = add(named("axbxc"));
  auto quote = add(named("Bar \"Da Ugo\""));
  Persona noted = named("Bianchi");
  noted.note = "ROSSI per conto di";
  noted.email = "m.bianchi@ross.example";
  auto bianchi = add(noted);
  auto rossi = add(named("De Rossi", "Ro"));
  auto slash = add(named("C:\\dati\\x"));
  struct Case {
    std::string text;
    std::vector<std::int64_t> want;  // newest first
  } cases[] = {
      {"città", {upper, citta}},                   // accents and case do not count
      {"CITTÀ", {upper, citta}},
      {"ittà", {upper, citta}},
      {"ITTÀ", {upper, citta}},
      {"citta", {upper, citta}},
      {"citt", {upper, citta}},
      {"50%", {sconto}},                           // % and _ are literal
      {"0%", {sconto}},
      {"%", {sconto}},
      {"_b_", {under}},
      {"a_b", {under}},
      {"b_c", {under}},
      {"x_c", {}},
      {"ro", {rossi, bianchi}},                    // two characters: the plain scan
      {"à", {slash, bianchi, quote, axb, under, via500, upper, citta}},
      {"ross", {rossi, bianchi}},                  // any column, any case
      {"SI PER", {bianchi}},
      {" 50", {via500, sconto}},
      {"\"Da Ugo\"", {quote}},                     // the MATCH syntax stays text
      {"Da\" OR \"Ugo", {}},
      {"{cognome} : ugo", {}},
      {"Ugo*", {}},
      {"ros*", {}},
      {"\\dati\\", {slash}},
      {"500", {via500}},
      {"xbx", {axb}},
      {"zzz", {}},
  };
  for (const auto& k : cases) expect_same(k.text, k.want);
}

TEST_F(PeopleSideTable, FollowsEditsDeletesAndRowsFromBeforeIt) {
  auto zeta = add(named("Zetaquattro", "Anna"));
  auto other = add(named("Altro", "Zetaquattro"));
  expect_same("zetaquattro", {other, zeta});
  // Edited through the form: the old text is gone, the new one found.
  auto r = c.post_form("/persone/" + std::to_string(zeta) + "/edit",
                       {{"classificazione", "fisica"}, {"cognome", "Omegacinque"}, {"nome", "Anna"}});
  ASSERT_EQ(r.status, 303);
  expect_same("zetaquattro", {other});
  expect_same("omegacinque", {zeta});
  // A change outside the copied columns keeps the row findable.
  {
    auto db = f.db();
    db.exec("UPDATE persone SET is_cliente = 1 WHERE id = ?", zeta);
    db.commit();
  }
  expect_same("omegacinque", {zeta});
  ASSERT_EQ(c.post_form("/persone/" + std::to_string(other) + "/delete", {}).status, 303);
  expect_same("zetaquattro", {});
  // Rows written while the side table was missing are copied when it is made again.
  std::int64_t sigma = 0;
  {
    auto db = f.db();
    db.exec_script("DROP TRIGGER persone_ricerca_ai; DROP TRIGGER persone_ricerca_ad; DROP TRIGGER persone_ricerca_au;"
                   " DROP TABLE persone_ricerca;");
    db.exec("INSERT INTO persone (cognome) VALUES ('Sigmasei')");
    sigma = db.last_insert_id();
    db.commit();
  }
  novatrio::init_db(*f.app->db);
  expect_same("sigmasei", {sigma});
  expect_same("omegacinque", {zeta});
  // And a new person is found at once.
  auto added = add(named("Sigmasei bis"));
  EXPECT_EQ(listed("?q=sigmasei").front(), added);
}

// The country and the delivery codes of the electronic invoice are checked
// on their field: a code of 6 is a public office's, so only a public
// administration may have one as its recipient code.
TEST_F(People, BillingDataAreCheckedOnTheirField) {
  struct Case {
    testkit::Fields fields;
    const char* refused_field;  // nullptr: stored
    const char* message;
    const char* nazione;        // stored, when accepted
  } cases[] = {
      {{{"nazione", "de"}}, nullptr, "", "DE"},
      {{{"nazione", " fr "}}, nullptr, "", "FR"},
      {{{"nazione", ""}}, nullptr, "", "IT"},
      {{}, nullptr, "", "IT"},
      {{{"nazione", "XX"}}, "nazione", "Nazione non valida", ""},
      {{{"nazione", "Italia"}}, "nazione", "Nazione non valida", ""},
      {{{"nazione", "I"}}, "nazione", "Nazione non valida", ""},
      {{{"nazione", "\xC3\x89S"}}, "nazione", "Nazione non valida", ""},
      {{{"nazione", "D\x0B"}}, "nazione", "Nazione non valida", ""},
      {{{"fatt_sdi", "ABC123"}}, "fatt_sdi", "Codice destinatario non valido: deve essere di 7", ""},
      {{{"fatt_sdi", "ABC12345"}, {"natura", "pa"}}, "fatt_sdi", "Codice destinatario non valido: per una pubblica", ""},
      {{{"fatt_sdi", "AB-1234"}}, "fatt_sdi", "Codice destinatario non valido", ""},
      {{{"fatt_sdi", "abc1234"}}, nullptr, "", "IT"},
      {{{"fatt_sdi", "UFABCD"}, {"natura", "pa"}}, nullptr, "", "IT"},
      {{{"fatt_cuu", "UFAB"}, {"natura", "pa"}}, "fatt_cuu", "Codice univoco ufficio non valido", ""},
      {{{"fatt_cuu", " ufabcd "}, {"natura", "pa"}}, nullptr, "", "IT"},
  };
  for (const auto& k : cases) {
    testkit::Fields fields = k.fields;
    fields.emplace_back("cognome", "Nuovo");
    SCOPED_TRACE(fields.front().second);
    const auto before = count();
    auto r = c.post_form("/persone/new", fields);
    if (!k.refused_field) {
      EXPECT_EQ(get(created_id(r)).nazione, k.nazione);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(k.message), std::string::npos) << r.body.substr(0, 3000);
    EXPECT_NE(r.body.find(std::string("id=\"f-") + k.refused_field + "-error\""), std::string::npos);
    EXPECT_EQ(count(), before);
  }
}

// A database from before people had a country: everyone is in Italy, and
// the search still follows edits.
TEST(PeopleUpgrade, ExistingPeopleAreInItaly) {
  testkit::TempDir tmp;
  novatrio::Database db(tmp.path() / "novatrio.db");
  apptest::upgrade_from(db,
                        "ALTER TABLE persone DROP COLUMN nazione;"
                        "INSERT INTO persone (id, cognome) VALUES (7, 'Rossi');");
  auto s = db.session();
  EXPECT_EQ(s.scalar<std::string>("SELECT nazione FROM persone WHERE id = 7"), "IT");
  s.exec("UPDATE persone SET cognome = 'Zanardelli' WHERE id = 7");
  s.commit();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM persone_ricerca WHERE persone_ricerca MATCH 'zanardelli'"), 1);
}
