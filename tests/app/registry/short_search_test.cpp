// Texts too short for trigrams: looked for among the newest people, and
// through the names' indexes among every person whose name begins with
// them, never by examining the whole register. An old person who only
// contains the text is the proof that the bounded path was taken.
#include <gtest/gtest.h>

#include <set>

#include "app/registry/search.h"
#include "app_fixture.h"
#include "platform/sql/text_index.h"

namespace {

using apptest::AppFixture;
using novatrio::Persona;
using Ids = std::set<std::int64_t>;

std::int64_t add(AppFixture& f, Persona p) {
  auto db = f.db();
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

Persona person(const char* cognome, const char* nome = nullptr, const char* denominazione = nullptr,
               const char* email = nullptr) {
  Persona p;
  if (cognome) p.cognome = cognome;
  if (nome) p.nome = nome;
  if (denominazione) p.denominazione = denominazione;
  if (email) p.email = email;
  return p;
}

struct ShortSearch : ::testing::Test {
  AppFixture f;
  // Beyond the newest kShortTextRows people:
  std::int64_t rossi = add(f, person("Rossi"));
  std::int64_t ferro = add(f, person("Ferro"));  // contains "ro", does not begin with it
  std::int64_t orsini = add(f, person("Orsini"));
  std::int64_t roberta = add(f, person("Bianchi", "Roberta"));
  std::int64_t romana = add(f, person(nullptr, nullptr, "Romana Srl"));
  std::int64_t fillers = fill();
  // Among the newest:
  std::int64_t caro = add(f, person("Caro"));
  std::int64_t mail = add(f, person("Verdi", nullptr, nullptr, "ro@example.it"));
  std::int64_t nicolo = add(f, person("Nicolò"));

  // People who hold none of the texts searched.
  std::int64_t fill() {
    auto db = f.db();
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO persone (classificazione, cognome) SELECT 'fisica', 'Qqqq' FROM n",
        static_cast<std::int64_t>(novatrio::kShortTextRows));
    db.commit();
    return static_cast<std::int64_t>(novatrio::kShortTextRows);
  }

  Ids listed(const std::string& q) {
    auto db = f.db();
    auto page = novatrio::search_persone(db, q, "", "");
    Ids out;
    for (const auto& p : page.rows) out.insert(p.id);
    EXPECT_EQ(page.total, out.size()) << q;
    return out;
  }
  Ids picked(const std::string& q) {
    auto db = f.db();
    Ids out;
    for (const auto& p : novatrio::search_people_picker(db, q)) out.insert(p["id"].get<std::int64_t>());
    return out;
  }
  Ids by_names(const std::string& q) {
    auto db = f.db();
    std::vector<platform::sql::Value> args{"%" + q + "%", "%" + q + "%", "%" + q + "%"};
    std::string where = novatrio::narrow_people_names(q, args);
    Ids out;
    for (const auto& r : db.query_values("SELECT id FROM persone WHERE (cognome LIKE ? OR nome LIKE ? OR "
                                         "denominazione LIKE ?)" + where,
                                         args))
      out.insert(r.get<std::int64_t>(0));
    return out;
  }
};

TEST_F(ShortSearch, FindsTheNewestAndEveryNameThatBeginsWithTheText) {
  struct Case {
    std::string q;
    Ids list, picker, names;
  } cases[] = {
      {"ro", {rossi, roberta, romana, caro, mail}, {rossi, roberta, romana, caro}, {rossi, roberta, romana, caro}},
      {"RO", {rossi, roberta, romana, caro, mail}, {rossi, roberta, romana, caro}, {rossi, roberta, romana, caro}},
      {"r", {rossi, roberta, romana, caro, mail}, {rossi, roberta, romana, caro, mail},  // Verdi
       {rossi, roberta, romana, caro, mail}},
      // Accents and case do not count in the text, nor in the scan; the
      // names' LIKE is ASCII-caseless.
      {"ò", {orsini, caro, mail, nicolo}, {orsini, caro, nicolo}, {nicolo}},
      {"Òr", {orsini}, {orsini}, {}},
      {"LÒ", {nicolo}, {nicolo}, {}},
      // Three characters: the trigrams search the whole register.
      {"rro", {ferro}, {ferro}, {ferro}},
      {"zq", {}, {}, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(listed(k.q), k.list) << k.q;
    EXPECT_EQ(picked(k.q), k.picker) << k.q;
    EXPECT_EQ(by_names(k.q), k.names) << k.q;
  }
  EXPECT_EQ(listed("").size(), static_cast<std::size_t>(fillers) + 8);
}

// The names that begin with the text are found through their indexes.
TEST_F(ShortSearch, NameStartsAreFoundThroughTheIndexes) {
  auto db = f.db();
  std::vector<platform::sql::Value> args;
  const std::string sql = "EXPLAIN QUERY PLAN SELECT id FROM persone WHERE " +
                          platform::sql::prefix_condition(novatrio::persone_prefix_index(), "ro", args);
  std::string plan;
  for (const auto& r : db.query_values(sql, args)) plan += r.get<std::string>(3) + "\n";
  for (const char* index : {"persone_cognome_lower_prefix", "persone_nome_lower_prefix",
                            "persone_denominazione_lower_prefix"})
    EXPECT_NE(plan.find(index), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN persone"), std::string::npos) << plan;
}

}  // namespace
