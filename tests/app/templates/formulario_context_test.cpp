// The records a generation chooses and the context they fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../unit/office/office_fixture.h"
#include "app/templates/formulario.h"
#include "app/templates/formulario_context.h"
#include "app/templates/formulario_errors.h"
#include "app_fixture.h"

namespace f = novatrio::formulario;
using novatrio::Persona;
using novatrio::Pratica;
using novatrio::PraticaPersona;
using novatrio::PraticaProf;
using novatrio::PraticaRuolo;
using novatrio::Utente;

namespace {

class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    db = fx.db();
    u = user("Ugo", "Responsabile", true);
    v = user("Vera", "Inattiva", false);
    c1 = person("Rossi", "Mario");
    c2 = person("Bianchi", "Anna");
    k = person("Verdi", "Carlo");
    x = person("Consulente", "Primo");
    a1 = person("Avvocato", "Primo");
    a2 = person("Avvocato", "Secondo");
    j = person("Giudice", "Gino");
    t = person("Perito", "Pia");
    ka = person("Legale", "Controparte");
    Pratica p;
    p.numero = 7;
    p.responsabile_id = u;
    p.valore_causa = 1500;
    p.rg_numero = 1234;
    p.rg_anno = 2024;
    p.curia = "Tribunale di Roma";
    pratica = novatrio::pratiche_table().insert(db, p);
    std::int64_t first_client = link(novatrio::pratica_clienti_table(), c1);
    link(novatrio::pratica_clienti_table(), c2);
    std::int64_t counterparty = link(novatrio::pratica_controparti_table(), k);
    prof(novatrio::pratica_clienti_prof_table(), first_client, x, "consulente");
    prof(novatrio::pratica_clienti_prof_table(), first_client, a1, "avvocato");
    prof(novatrio::pratica_clienti_prof_table(), first_client, a2, "avvocato");
    prof(novatrio::pratica_controparti_prof_table(), counterparty, ka, "avvocato");
    PraticaRuolo g{0, pratica, j, std::nullopt}, e{0, pratica, t, std::nullopt};
    novatrio::pratica_giudici_table().insert(db, g);
    novatrio::pratica_ctu_table().insert(db, e);
  }

  std::int64_t user(const char* nome, const char* cognome, bool active) {
    Utente rec;
    rec.nome = nome;
    rec.cognome = cognome;
    rec.email = std::string(nome) + "@studio.test";
    rec.is_active = active;
    return novatrio::utenti_table().insert(db, rec);
  }
  std::int64_t person(const char* cognome, const char* nome) {
    Persona p;
    p.cognome = cognome;
    p.nome = nome;
    return novatrio::persone_table().insert(db, p);
  }
  std::int64_t link(const platform::sql::Table<PraticaPersona>& table, std::int64_t persona) {
    PraticaPersona l{0, pratica, persona};
    return table.insert(db, l);
  }
  void prof(const platform::sql::Table<PraticaProf>& table, std::int64_t link_id, std::int64_t persona,
            const char* ruolo) {
    PraticaProf r{0, link_id, persona, ruolo};
    table.insert(db, r);
  }
  static std::optional<std::int64_t> id(const std::optional<Persona>& p) {
    return p ? std::optional<std::int64_t>(p->id) : std::nullopt;
  }

  apptest::AppFixture fx;
  platform::sql::Session db;
  std::int64_t u, v, c1, c2, k, x, a1, a2, j, t, ka, pratica;
};

TEST_F(Generation, FindsTheRecordsByFormOrThroughThePractice) {
  using O = std::optional<std::string>;
  std::string p = std::to_string(pratica);
  struct Case {
    const char* label;
    f::GenerationChoice choice;
    std::optional<std::int64_t> avvocato, cliente, controparte, terzo;
    bool has_pratica;
  } cases[] = {
      {"the practice gives everyone", {O(), O(), O(), O(), O(p), O()}, u, c1, k, std::nullopt, true},
      {"the query names the practice", {O(""), O(""), O(""), O(""), O(""), O(p)}, u, c1, k, std::nullopt, true},
      {"the form wins over the query", {O(), O(), O(), O(), O(" " + p + " "), O("999")}, u, c1, k, std::nullopt, true},
      {"chosen people and an inactive lawyer",
       {O(std::to_string(v)), O(std::to_string(c2)), O(std::to_string(c1)), O(std::to_string(t)), O(p), O()},
       v, c2, c1, t, true},
      {"identifiers that are not numbers", {O("abc"), O("1.5"), O("x"), O("-"), O(p), O()}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, true},
      {"identifiers that name nothing", {O("999"), O("999"), O("999"), O("999"), O(p), O()}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, true},
      {"no practice", {O(), O(), O(), O(), O("abc"), O(p)}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = f::find_generation_records(db, c.choice);
    EXPECT_EQ(r.avvocato ? std::optional<std::int64_t>(r.avvocato->id) : std::nullopt, c.avvocato);
    EXPECT_EQ(id(r.cliente), c.cliente);
    EXPECT_EQ(id(r.controparte), c.controparte);
    EXPECT_EQ(id(r.terzo), c.terzo);
    EXPECT_EQ(r.pratica.has_value(), c.has_pratica);
    // The practice's own parties, whoever the form chose as client or counterparty.
    auto want = [&](std::int64_t who) { return c.has_pratica ? std::optional<std::int64_t>(who) : std::nullopt; };
    EXPECT_EQ(id(r.cliente_avvocato), want(a1));
    EXPECT_EQ(id(r.cliente_consulente), want(x));
    EXPECT_EQ(id(r.controparte_avvocato), want(ka));
    EXPECT_EQ(id(r.controparte_consulente), std::nullopt);
    EXPECT_EQ(id(r.giudice), want(j));
    EXPECT_EQ(id(r.ctu), want(t));
  }
}

TEST_F(Generation, FillsEveryGroupWithItsKeys) {
  auto r = f::find_generation_records(db, {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::to_string(pratica), std::nullopt});
  platform::util::DateTime now(platform::util::Date(2025, 1, 9), 10, 0, 0);
  novatrio::jinja::Map ctx = f::fill_context(r, now);
  EXPECT_EQ(ctx.get("oggi_it").str(), "09/01/2025");
  EXPECT_EQ(ctx.get("oggi_iso").str(), "2025-01-09");
  EXPECT_TRUE(ctx.get("anno_corrente").is_int());
  EXPECT_EQ(ctx.get("anno_corrente").as_int(), 2025);
  for (const char* g : f::kPersonGroups) EXPECT_EQ(ctx.get(g).as_map().size(), 21u) << g;
  EXPECT_EQ(ctx.get("avvocato").as_map().size(), 18u);
  EXPECT_EQ(ctx.get("cliente").as_map().get("nome_completo").str(), "Rossi Mario");
  EXPECT_EQ(ctx.get("terzo").as_map().get("nome_completo").str(), "");
  EXPECT_EQ(ctx.get("avvocato").as_map().get("nome_completo").str(), "Responsabile Ugo");
  auto pratica_value = [&](const char* key) { return ctx.get("pratica").as_map().get(key).str(); };
  EXPECT_EQ(pratica_value("numero"), "7");
  EXPECT_EQ(pratica_value("in_corso"), "Sì");
  EXPECT_EQ(pratica_value("valore_causa"), "1500.00");
  EXPECT_EQ(pratica_value("rg_completo"), "1234/2024");
  EXPECT_EQ(pratica_value("curia"), "Tribunale di Roma");

  auto odt = f::odt_replacements(r, now);
  EXPECT_EQ(odt.size(), 3u + 18u + 3 * 21u);
  EXPECT_EQ(odt[2], std::make_pair(std::string("{{ anno_corrente }}"), std::string("2025")));
  for (const auto& [placeholder, value] : odt) {
    EXPECT_THAT(placeholder, ::testing::Not(::testing::HasSubstr("pratica.")));
    EXPECT_THAT(placeholder, ::testing::Not(::testing::HasSubstr("giudice.")));
  }
  EXPECT_THAT(odt, ::testing::Contains(std::make_pair(std::string("{{ cliente.cognome }}"), std::string("Rossi"))));
}

TEST(FillIn, GroupValuesFollowTheirRules) {
  Persona p;
  p.denominazione = "Rossi & Figli";
  p.cognome = "  Rossi";
  p.indirizzo = "Via Roma 1";
  p.citta = "Milano";
  p.provincia = "";
  p.note = " con spazi ";
  auto g = f::persona_group(&p);
  auto get = [](const f::Group& g, const std::string& k) {
    for (const auto& [key, v] : g)
      if (key == k) return v;
    return std::string("<missing>");
  };
  EXPECT_EQ(get(g, "nome_completo"), "Rossi & Figli");
  EXPECT_EQ(get(g, "indirizzo_completo"), "Via Roma 1, Milano");
  EXPECT_EQ(get(g, "note"), " con spazi ");  // as stored, not trimmed
  EXPECT_EQ(get(g, "cognome"), "  Rossi");
  p.denominazione.reset();
  p.nome = "Mario ";
  EXPECT_EQ(get(f::persona_group(&p), "nome_completo"), "Rossi Mario");
  for (const auto& [key, v] : f::persona_group(nullptr)) EXPECT_EQ(v, "") << key;

  Utente u;
  u.cognome = "Verdi";
  u.telefono = "06 1234";
  u.telefono_mobile = "333";
  u.codice_fiscale = "VRDXXX";
  u.partita_iva = "0123";
  u.albo_data_iscrizione = platform::util::Date(2010, 5, 31);
  u.cap = "00100";
  auto a = f::avvocato_group(&u);
  EXPECT_EQ(get(a, "telefono_fisso"), "06 1234");
  EXPECT_EQ(get(a, "telefono_cellulare"), "333");
  EXPECT_EQ(get(a, "cf"), "VRDXXX");
  EXPECT_EQ(get(a, "piva"), "0123");
  EXPECT_EQ(get(a, "albo_data_iscrizione"), "31/05/2010");
  EXPECT_EQ(get(a, "nome_completo"), "Verdi");
  EXPECT_EQ(get(a, "indirizzo_completo"), "00100");
  for (const auto& [key, v] : f::avvocato_group(nullptr)) EXPECT_EQ(v, "") << key;

  struct Case {
    std::int64_t numero;
    bool in_corso;
    std::optional<std::int64_t> valore, rg_numero, rg_anno;
    std::vector<std::string> values;  // numero, in_corso, curia, valore_causa, rg_numero, rg_anno, rg_completo
  } cases[] = {
      {12, true, 25000, 55, 2023, {"12", "Sì", "", "25000.00", "55", "2023", "55/2023"}},
      {0, false, 0, 0, 2023, {"", "No", "", "", "", "2023", ""}},
      {3, false, std::nullopt, 9, std::nullopt, {"3", "No", "", "", "9", "", ""}},
  };
  for (const auto& c : cases) {
    Pratica pr;
    pr.numero = c.numero;
    pr.in_corso = c.in_corso;
    pr.valore_causa = c.valore;
    pr.rg_numero = c.rg_numero;
    pr.rg_anno = c.rg_anno;
    std::vector<std::string> values;
    for (const auto& [key, v] : f::pratica_group(&pr)) values.push_back(v);
    EXPECT_EQ(values, c.values) << c.numero;
  }
  EXPECT_EQ(f::pratica_group(nullptr), (f::Group{{"numero", ""}, {"in_corso", ""}, {"curia", ""},
                                                 {"valore_causa", ""}, {"rg_numero", ""}, {"rg_anno", ""},
                                                 {"rg_completo", ""}}));
}

TEST_F(Generation, FormListsTheirOrders) {
  Persona named;
  named.denominazione = "Alfa Srl";
  novatrio::persone_table().insert(db, named);
  Persona empty_den;
  empty_den.denominazione = "";
  empty_den.cognome = "Zeta";
  novatrio::persone_table().insert(db, empty_den);
  auto people = f::form_persone(db);
  // Empty text first, then text, nulls last.
  EXPECT_EQ(people.front().cognome.value_or(""), "Zeta");
  EXPECT_EQ(people[1].denominazione.value_or(""), "Alfa Srl");
  EXPECT_EQ(people[2].cognome.value_or(""), "Avvocato");
  auto lawyers = f::form_avvocati(db);
  for (const auto& l : lawyers) EXPECT_TRUE(l.is_active);
  EXPECT_EQ(std::count_if(lawyers.begin(), lawyers.end(), [&](const Utente& l) { return l.id == v; }), 0);
  EXPECT_EQ(f::form_pratiche(db).size(), 1u);
}

}  // namespace

namespace {

// From the registers to a document a word processor opens, both formats.
TEST_F(Generation, FillsDocxAndOdtTemplates) {
  using namespace officetest;
  if (!python_has("docx") || !python_has("odf")) GTEST_SKIP() << "python3-docx and python3-odf are needed";
  Persona firm;
  firm.denominazione = "Rossi & Figli";
  std::int64_t rf = novatrio::persone_table().insert(db, firm);
  auto r = f::find_generation_records(db, {std::nullopt, std::to_string(rf), std::nullopt, std::nullopt,
                                           std::to_string(pratica), std::nullopt});
  platform::util::DateTime now(platform::util::Date(2025, 1, 9), 10, 0, 0);

  std::string docx = docx_package(
      text_para("{{ cliente.nome_completo }} contro {{ controparte.nome_completo }}") +
      para({run("RG {{ pratica.rg_"), run("completo }} [{{ cliente.inesistente }}]", "<w:b/>")}) +
      text_para("{% if giudice.cognome %}Giudice {{ giudice.cognome }}{% endif %}, anno {{ anno_corrente + 1 }}"));
  auto d = read_with("read_docx.py", f::fill_document(f::Format::docx, docx, r, now), "docx");
  EXPECT_EQ(d["body"][0]["text"], "Rossi & Figli contro Verdi Carlo");
  EXPECT_EQ(d["body"][1]["text"], "RG 1234/2024 []");
  EXPECT_EQ(d["body"][2]["text"], "Giudice Giudice, anno 2026");
  try {
    f::fill_document(f::Format::docx, docx_package(text_para("{{ cliente.nome }}") + text_para("{{ clienti.nome }}")),
                     r, now);
    ADD_FAILURE() << "an unknown group must fail";
  } catch (const f::FillError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("«clienti»"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("paragrafo 2"));
  }

  const std::string odt = odt_package(
      "<text:p>{{ cliente.nome_completo }}, <text:span>{{ avvocato.</text:span>cognome }}</text:p>"
      "<text:p>{{ pratica.numero }} {{ anno_corrente }}</text:p>");
  auto o = read_with("read_odt.py", f::fill_document(f::Format::odt, odt, r, now), "odt");
  EXPECT_EQ(o["body"], nlohmann::json::parse(R"(["Rossi & Figli, Responsabile", "{{ pratica.numero }} 2025"])"));
}

}  // namespace
