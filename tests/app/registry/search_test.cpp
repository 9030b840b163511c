// Search boxes fed with huge texts: every search answers at once and in
// bounded memory; an over-long text is searched by its first characters.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "app/accounting/models_contabilita.h"
#include "app/core/registry.h"
#include "app/registry/search.h"
#include "app_fixture.h"

using apptest::AppFixture;
using novatrio::Persona;

namespace {

std::int64_t add(AppFixture& f, Persona p) {
  auto db = f.db();
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

std::vector<std::int64_t> ids_in(const std::string& body, const char* attribute) {
  std::vector<std::int64_t> out;
  std::regex re(std::string(attribute) + "=\"([0-9]+)\"");
  for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) out.push_back(std::stoll((*it)[1]));
  return out;
}

}  // namespace

TEST(Search, HugeTextsAnswerAtOnce) {
  AppFixture f;
  auto c = f.signed_in();
  Persona noted;
  noted.cognome = "Annotato";
  noted.note = std::string(100'000, 'a');
  auto with_note = add(f, noted);
  Persona long_name;
  long_name.denominazione = std::string(5'000, 'a');
  auto named = add(f, long_name);
  {
    auto db = f.db();
    db.exec("INSERT INTO pratiche (numero) VALUES (1)");
    db.exec("INSERT INTO pratica_clienti (pratica_id, persona_id) VALUES (?, ?)", db.last_insert_id(), named);
    novatrio::DocumentoOnorario d;
    d.tipo = novatrio::documento_tipo::fattura;
    d.stato = novatrio::documento_stato::bozza;
    d.persona_id = named;
    novatrio::documenti_onorari_table().insert(db, d);
    db.commit();
  }
  const std::string a1000(1'000, 'a'), a4000(4'000, 'a'), a50001(50'001, 'a');
  struct Case {
    std::string target;
    std::size_t found;  // ids listed (people, practices) or entries answered (picker)
  } cases[] = {
      {"/persone?q=" + a1000, 2},
      {"/persone?q=" + a4000, 2},
      {"/persone?q=" + std::string(3'999, 'a') + "b", 2},  // searched by its first 100 characters
      {"/persone?q=" + a50001, 2},
      {"/pratiche?cliente=" + a4000, 1},
      {"/pratiche?controparte=" + a50001, 0},
      {"/pratiche/api/persone?q=" + a4000, 1},
      {"/pratiche/api/persone?q=" + a1000 + "%20" + a1000, 1},
      {"/contabilita/fatture?q=" + a50001, 0},
      {"/contabilita/fatture?q=" + [] { std::string s; for (int i = 0; i < 10'000; ++i) s += "%25a"; return s; }(), 0},
      {"/contabilita/parcelle?q=" + a50001, 0},
  };
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& k : cases) {
    const std::string label = k.target.substr(0, 40);
    auto r = c.get(k.target);
    ASSERT_EQ(r.status, 200) << label;
    if (k.target.rfind("/persone", 0) == 0) {
      EXPECT_EQ(ids_in(r.body, "data-person-id").size(), k.found) << label;
    } else if (k.target.rfind("/pratiche?", 0) == 0) {
      EXPECT_EQ(ids_in(r.body, "data-practice-id").size(), k.found) << label;
    } else if (k.target.rfind("/pratiche/api", 0) == 0) {
      EXPECT_EQ(r.json().size(), k.found) << label;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 5000) << "all searches together";  // well under a second in a release build
  EXPECT_NE(with_note, named);
}

TEST(Search, AnOverLongTextIsSearchedByItsFirstCharacters) {
  AppFixture f;
  auto c = f.signed_in();
  // 150 characters, half of them two bytes long.
  std::string name;
  for (int i = 0; i < 75; ++i) name += i % 2 ? "è" : "x";
  for (int i = 0; i < 75; ++i) name += static_cast<char>('a' + i % 26);
  Persona p;
  p.denominazione = name;
  auto id = add(f, p);
  add(f, Persona{});

  auto cut = novatrio::search_text(name);
  EXPECT_EQ(cut, name.substr(0, 38 + 37 * 2 + 25));  // 100 characters: 38 x, 37 è, 25 letters
  EXPECT_EQ(novatrio::search_text(cut), cut);
  EXPECT_EQ(novatrio::search_text(std::nullopt), "");
  std::string encoded;
  for (unsigned char ch : cut + "zzz") {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", ch);
    encoded += buf;
  }
  EXPECT_EQ(ids_in(c.get("/persone?q=" + encoded).body, "data-person-id"), std::vector<std::int64_t>{id});
  auto picked = c.get("/pratiche/api/persone?q=" + encoded).json();
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], id);
}

// People are found as they are spelled by whoever types: accents and case do
// not count, the picker also looks at tax codes and VAT numbers, and it lists
// names in the order of an Italian index.
TEST(Search, FindsNamesWhateverTheirAccentsAndListsThemInItalianOrder) {
  AppFixture f;
  auto c = f.signed_in();
  auto person = [&](const char* cognome, const char* nome, const char* piva = nullptr) {
    Persona p;
    p.cognome = cognome;
    p.nome = nome;
    if (piva) p.piva = piva;
    return add(f, p);
  };
  auto nicolo = person("Nicolò", "Ugo");
  auto alvarez = person("Àlvarez", "Íñigo");
  auto deluca = person("de Luca", "Zoe");
  auto esposito = person("Esposito", "Anna", "01234567890");
  auto bianchi = person("Bianchi", "Nicola");
  struct Case {
    std::string q;
    std::vector<std::int64_t> people;  // the list, newest first
  } cases[] = {
      {"nicolo", {nicolo}}, {"NICOLÒ", {nicolo}}, {"Nicolo%CC%80", {nicolo}},  // a combining accent
      {"alvarez", {alvarez}}, {"inigo", {alvarez}}, {"nicol", {bianchi, nicolo}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(ids_in(c.get("/persone?q=" + k.q).body, "data-person-id"), k.people) << k.q;
  auto picked = c.get("/pratiche/api/persone?q=01234567890").json();
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], esposito);
  // Àlvarez among the A, de Luca among the D, whatever their case and accents.
  std::vector<std::int64_t> order;
  for (const auto& p : c.get("/pratiche/api/persone?q=").json()) order.push_back(p["id"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{alvarez, bianchi, deluca, esposito, nicolo}));
}
