// Table declarations: DDL as SQLite reads it back, init_db, row mapping, CRUD.

#include <gtest/gtest.h>

#include <map>

#include "platform/sql/schema.h"
#include "platform/util/time.h"
#include "temp_db.h"

namespace sql = platform::sql;
namespace util = platform::util;
using sql::col;
using sql::OnDelete;

// Dates kept as TEXT, the way the application stores its own value types.
template <>
struct platform::sql::ValueTraits<util::Date> {
  static constexpr std::string_view sql_type = "DATE";
  static constexpr ColumnKind column_kind = ColumnKind::Date;
  static Value to_value(const util::Date& d) { return util::to_iso(d); }
  static util::Date from_value(const Value& v) {
    if (auto d = util::parse_iso_date(value_as_text(v))) return *d;
    throw Error(kMismatch, "not a date: " + value_as_text(v));
  }
};

namespace {

struct Pratica {
  std::int64_t id = 0;
  std::string numero;
  std::optional<util::Date> aperta_il;
  bool archiviata = false;
};

struct Persona {
  std::int64_t id = 0;
  std::string cognome;
  std::optional<std::string> nome;
  std::optional<std::string> codice_fiscale;
  std::optional<std::int64_t> pratica_id;
  double quota = 0;
  int version = 1;
  std::string created_at;
};

struct Nota {
  std::int64_t id = 0;
  std::optional<std::int64_t> persona_id;
  std::string testo;
};

struct Link {
  std::int64_t a = 0;
  std::int64_t b = 0;
};

const sql::Table<Pratica>& pratiche() {
  static const sql::Table<Pratica> t{"pratiche",
                                     {
                                         col("id", &Pratica::id).primary_key(),
                                         col("numero", &Pratica::numero).not_null().unique().index(),
                                         col("aperta_il", &Pratica::aperta_il),
                                         col("archiviata", &Pratica::archiviata).not_null().default_sql("0"),
                                     }};
  return t;
}

const sql::Table<Persona>& persone() {
  static const sql::Table<Persona> t{
      "persone",
      {
          col("id", &Persona::id).autoincrement(),
          col("cognome", &Persona::cognome).type("VARCHAR(200)").not_null().index(),
          col("nome", &Persona::nome).default_value("n/d"),
          col("codice_fiscale", &Persona::codice_fiscale),
          col("pratica_id", &Persona::pratica_id).references("pratiche", "id", OnDelete::Cascade),
          col("quota", &Persona::quota).type("NUMERIC(5,2)"),
          col("version", &Persona::version).not_null().default_sql("1"),
          col("created_at", &Persona::created_at).not_null().default_sql("CURRENT_TIMESTAMP"),
      },
      {sql::unique("uq_persone_cf", {"codice_fiscale"}), sql::index("ix_persone_pratica_cognome", {"pratica_id", "cognome"})}};
  return t;
}

const sql::Table<Nota>& note() {
  static const sql::Table<Nota> t{"note",
                                  {
                                      col("id", &Nota::id).primary_key(),
                                      col("persona_id", &Nota::persona_id).references("persone", "id", OnDelete::SetNull),
                                      col("testo", &Nota::testo).not_null(),
                                  }};
  return t;
}

const sql::Table<Link>& links() {
  static const sql::Table<Link> t{"links", {col("a", &Link::a).primary_key(), col("b", &Link::b).primary_key()}};
  return t;
}

class SchemaTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
  }
  void create_all() {
    // Children before parents: references may point forward.
    sql::init_db(*pool_, {note(), persone(), pratiche(), links()});
  }
  std::map<std::string, std::string> schema_text() {
    std::map<std::string, std::string> out;
    auto s = pool_->session();
    for (const auto& r : s.query("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL"))
      out[r.get<std::string>(0)] = r.get<std::string>(1);
    return out;
  }
  std::optional<sql::Pool> pool_;
};

TEST_F(SchemaTest, SqliteReadsBackTheDeclaredTable) {
  create_all();
  auto s = pool_->session();

  struct Col { std::string type; int notnull; std::optional<std::string> dflt; int pk; };
  std::map<std::string, Col> cols;
  for (const auto& r : s.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('persone')"))
    cols[r.get<std::string>(0)] = {r.get<std::string>(1), r.get<int>(2), r.get<std::optional<std::string>>(3),
                                   r.get<int>(4)};
  ASSERT_EQ(cols.size(), 8u);
  EXPECT_EQ(cols["id"].type, "INTEGER");
  EXPECT_EQ(cols["id"].pk, 1);
  EXPECT_EQ(cols["cognome"].type, "VARCHAR(200)");
  EXPECT_EQ(cols["cognome"].notnull, 1);
  EXPECT_EQ(cols["nome"].dflt, "'n/d'");
  EXPECT_EQ(cols["nome"].notnull, 0);
  EXPECT_EQ(cols["quota"].type, "NUMERIC(5,2)");
  EXPECT_EQ(cols["pratica_id"].type, "INTEGER");
  EXPECT_EQ(cols["version"].dflt, "1");
  EXPECT_EQ(cols["created_at"].dflt, "CURRENT_TIMESTAMP");
  EXPECT_EQ(s.scalar<std::string>("SELECT type FROM pragma_table_info('pratiche') WHERE name = 'aperta_il'"), "DATE");
  EXPECT_EQ(s.scalar<std::string>("SELECT type FROM pragma_table_info('pratiche') WHERE name = 'archiviata'"),
            "BOOLEAN");
  // AUTOINCREMENT shows as the sqlite_sequence bookkeeping table.
  EXPECT_EQ(s.scalar<int>("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), 1);

  auto fk = *s.query_one("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('persone')");
  EXPECT_EQ(fk.get<std::string>(0), "pratiche");
  EXPECT_EQ(fk.get<std::string>(1), "pratica_id");
  EXPECT_EQ(fk.get<std::string>(2), "id");
  EXPECT_EQ(fk.get<std::string>(3), "CASCADE");
  EXPECT_EQ(s.scalar<std::string>("SELECT on_delete FROM pragma_foreign_key_list('note')"), "SET NULL");

  // name -> (unique, origin, columns)
  auto indexes = [&](const std::string& table) {
    std::map<std::string, std::tuple<int, std::string, std::string>> out;
    for (const auto& r : s.query("SELECT name, \"unique\", origin FROM pragma_index_list(?)", table)) {
      std::string name = r.get<std::string>(0), cols;
      for (const auto& c : s.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", name))
        cols += (cols.empty() ? "" : ",") + c.get<std::string>(0);
      out[name] = {r.get<int>(1), r.get<std::string>(2), cols};
    }
    return out;
  };
  auto px = indexes("persone");
  EXPECT_EQ(px.size(), 3u);
  EXPECT_EQ(px["ix_persone_cognome"], (std::tuple<int, std::string, std::string>{0, "c", "cognome"}));
  EXPECT_EQ(px["ix_persone_pratica_cognome"],
            (std::tuple<int, std::string, std::string>{0, "c", "pratica_id,cognome"}));
  bool cf_unique = false;
  for (const auto& [name, ix] : px) cf_unique |= ix == std::tuple<int, std::string, std::string>{1, "u", "codice_fiscale"};
  EXPECT_TRUE(cf_unique);
  EXPECT_NE(schema_text()["persone"].find("uq_persone_cf"), std::string::npos);
  // unique + index: one unique index, no separate constraint.
  auto rx = indexes("pratiche");
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx["ix_pratiche_numero"], (std::tuple<int, std::string, std::string>{1, "c", "numero"}));

  EXPECT_EQ(s.scalar<std::string>("SELECT group_concat(name) FROM pragma_table_info('links') WHERE pk > 0"), "a,b");
}

TEST_F(SchemaTest, InitDbTwiceIsHarmlessAndNeverAlters) {
  {
    auto s = pool_->session();
    // An older "persone" without most columns, with data.
    s.exec("CREATE TABLE persone (id INTEGER PRIMARY KEY, cognome TEXT)");
    s.exec("INSERT INTO persone (cognome) VALUES ('Rossi')");
    s.commit();
  }
  auto before = schema_text()["persone"];
  create_all();
  create_all();
  auto after = schema_text();
  EXPECT_EQ(after["persone"], before);
  EXPECT_EQ(after.count("ix_persone_cognome"), 1u);         // its columns exist: created
  EXPECT_EQ(after.count("ix_persone_pratica_cognome"), 0u);  // pratica_id is missing: skipped
  EXPECT_EQ(after.count("pratiche"), 1u);
  EXPECT_EQ(after.count("note"), 1u);
  auto s = pool_->session();
  EXPECT_EQ(s.scalar<std::string>("SELECT cognome FROM persone"), "Rossi");
  EXPECT_EQ(s.scalar<int>("SELECT count(*) FROM pragma_table_info('persone')"), 2);
}

TEST_F(SchemaTest, InsertLeavesDefaultsToTheDatabaseAndReadsThemBack) {
  create_all();
  auto s = pool_->session();
  Persona p;
  p.cognome = "O'Brien \"il\"";
  p.quota = 12.5;
  std::int64_t id = persone().insert(s, p);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(p.id, 1);
  EXPECT_EQ(p.nome, "n/d");  // unset optional with a default: the default applies
  EXPECT_EQ(p.version, 1);
  EXPECT_TRUE(util::parse_iso_datetime(p.created_at)) << p.created_at;

  Persona q;
  q.cognome = "Bianchi";
  q.nome = "Anna";
  q.version = 5;
  q.created_at = "2026-01-02 03:04:05";
  persone().insert(s, q);
  s.commit();

  auto got = persone().get(s, q.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nome, "Anna");
  EXPECT_EQ(got->version, 5);
  EXPECT_EQ(got->created_at, "2026-01-02 03:04:05");
  EXPECT_EQ(persone().get(s, 1)->cognome, "O'Brien \"il\"");
  EXPECT_EQ(persone().get(s, 1)->quota, 12.5);
  EXPECT_EQ(persone().get(s, 99), std::nullopt);

  got->nome = std::nullopt;
  got->cognome = "Verdi";
  EXPECT_TRUE(persone().update(s, *got));
  auto again = persone().get(s, q.id);
  EXPECT_EQ(again->nome, std::nullopt);  // update writes every column as it is
  EXPECT_EQ(again->cognome, "Verdi");
  Persona ghost;
  ghost.id = 42;
  ghost.cognome = "x";
  ghost.created_at = "x";
  EXPECT_FALSE(persone().update(s, ghost));

  auto sel = persone().select(s, "WHERE cognome LIKE ? ORDER BY cognome DESC", "%rd%");
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].cognome, "Verdi");
  EXPECT_EQ(persone().select(s, "").size(), 2u);
  EXPECT_EQ(persone().select_one(s, "WHERE id = ?", 1)->id, 1);

  // By name, from any column list: members not selected keep their default.
  auto partial = persone().from_row(*s.query_one("SELECT id, cognome AS COGNOME FROM persone WHERE id = ?", 1));
  EXPECT_EQ(partial.id, 1);
  EXPECT_EQ(partial.cognome, "O'Brien \"il\"");
  EXPECT_EQ(partial.version, 1);
  EXPECT_EQ(partial.created_at, "");

  EXPECT_TRUE(persone().remove(s, 1));
  EXPECT_FALSE(persone().remove(s, 1));
  s.commit();
  EXPECT_EQ(persone().get(s, 1), std::nullopt);
}

TEST_F(SchemaTest, AppTypesMapThroughTraits) {
  create_all();
  auto s = pool_->session();
  Pratica pr;
  pr.numero = "2026/001";
  pr.aperta_il = util::Date{2026, 2, 28};
  pratiche().insert(s, pr);
  EXPECT_EQ(s.scalar<std::string>("SELECT aperta_il || typeof(aperta_il) FROM pratiche"), "2026-02-28text");
  auto got = pratiche().get(s, pr.id);
  EXPECT_EQ(got->aperta_il, pr.aperta_il);
  EXPECT_FALSE(got->archiviata);

  s.exec("UPDATE pratiche SET aperta_il = 'garbage'");
  try {
    pratiche().get(s, pr.id);
    FAIL() << "a bad stored date was accepted";
  } catch (const sql::Error& e) {
    EXPECT_NE(std::string(e.what()).find("pratiche.aperta_il"), std::string::npos) << e.what();
  }
}

TEST_F(SchemaTest, ForeignKeysRefusedCascadedAndNulled) {
  create_all();
  auto s = pool_->session();
  Persona orphan;
  orphan.cognome = "Orfano";
  orphan.pratica_id = 999;
  try {
    persone().insert(s, orphan);
    FAIL() << "reference to a missing row accepted";
  } catch (const sql::Error& e) {
    EXPECT_TRUE(e.is_foreign_key()) << e.what();
  }

  Pratica pr;
  pr.numero = "1";
  pratiche().insert(s, pr);
  Persona a, b;
  a.cognome = "A";
  a.pratica_id = pr.id;
  b.cognome = "B";
  persone().insert(s, a);
  persone().insert(s, b);
  Nota n1{0, a.id, "su A"}, n2{0, b.id, "su B"};
  note().insert(s, n1);
  note().insert(s, n2);
  s.commit();

  EXPECT_TRUE(persone().remove(s, b.id));
  EXPECT_EQ(note().get(s, n2.id)->persona_id, std::nullopt);  // SET NULL
  EXPECT_TRUE(pratiche().remove(s, pr.id));
  EXPECT_EQ(persone().get(s, a.id), std::nullopt);            // CASCADE
  EXPECT_EQ(note().get(s, n1.id)->persona_id, std::nullopt);  // and on down
  s.commit();
}

TEST_F(SchemaTest, UniqueViolationsAreRecognisable) {
  create_all();
  auto s = pool_->session();
  Persona a, b;
  a.cognome = b.cognome = "X";
  a.codice_fiscale = b.codice_fiscale = "RSSMRA80A01H501U";
  persone().insert(s, a);
  try {
    persone().insert(s, b);
    FAIL();
  } catch (const sql::Error& e) {
    EXPECT_TRUE(e.is_unique()) << e.what();
  }
}

TEST_F(SchemaTest, FieldVisitorGivesTypedValues) {
  Pratica pr{7, "2026/7", util::Date{2026, 3, 1}, true};
  std::vector<std::string> seen;
  auto visit = [&](const std::string& name, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::int64_t>) seen.push_back(name + "=int:" + std::to_string(v));
    else if constexpr (std::is_same_v<T, bool>) seen.push_back(name + "=bool:" + (v ? "true" : "false"));
    else if constexpr (std::is_same_v<T, std::string>) seen.push_back(name + "=str:" + v);
    else if constexpr (std::is_same_v<T, std::optional<util::Date>>) seen.push_back(name + "=date:" + util::to_iso(*v));
    else if constexpr (std::is_same_v<T, sql::FieldRef>) seen.push_back(name + "=ref:" + sql::value_as_text(v.value()));
    else seen.push_back(name + "=other");
  };
  pratiche().for_each_field<util::Date>(pr, visit);
  EXPECT_EQ(seen, (std::vector<std::string>{"id=int:7", "numero=str:2026/7", "aperta_il=date:2026-03-01",
                                            "archiviata=bool:true"}));
  seen.clear();
  pratiche().for_each_field(pr, visit);  // not listed: handed over erased
  EXPECT_EQ(seen[2], "aperta_il=ref:2026-03-01");

  // One column by name, typed the same way.
  seen.clear();
  EXPECT_TRUE(pratiche().visit_field<util::Date>(pr, "aperta_il", visit));
  EXPECT_TRUE(pratiche().visit_field(pr, "archiviata", visit));
  EXPECT_FALSE(pratiche().visit_field(pr, "missing", visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"aperta_il=date:2026-03-01", "archiviata=bool:true"}));

  std::vector<std::pair<std::string, sql::Value>> values;
  pratiche().for_each_value(pr, [&](const std::string& n, const sql::Value& v) { values.emplace_back(n, v); });
  EXPECT_EQ(values[3], (std::pair<std::string, sql::Value>{"archiviata", std::int64_t{1}}));

  // And back, field by field, as a form or JSON body would set them.
  Pratica back;
  EXPECT_TRUE(pratiche().set_field(back, "aperta_il", std::string("2026-12-20")));
  EXPECT_TRUE(pratiche().set_field(back, "archiviata", std::int64_t{1}));
  EXPECT_FALSE(pratiche().set_field(back, "missing", std::int64_t{1}));
  EXPECT_THROW(pratiche().set_field(back, "id", std::string("x")), sql::Error);
  EXPECT_THROW(pratiche().set_field(back, "numero", sql::Value{}), sql::Error);
  EXPECT_EQ(back.aperta_il, (util::Date{2026, 12, 20}));
  EXPECT_TRUE(back.archiviata);
  EXPECT_EQ(pratiche().field_value(back, "aperta_il"), (sql::Value{std::string("2026-12-20")}));
}

TEST_F(SchemaTest, CompositeKeyTablesInsertButHaveNoById) {
  create_all();
  auto s = pool_->session();
  Link l{1, 2};
  links().insert(s, l);
  EXPECT_THROW(links().insert(s, l), sql::Error);
  EXPECT_THROW(links().get(s, 1), sql::Error);
  EXPECT_EQ(links().select(s, "WHERE a = ?", 1).size(), 1u);
}

struct Messaggio {
  std::int64_t id = 0;
  std::string testo;
  std::optional<std::int64_t> persona_id;
  std::optional<bool> letto;
  std::optional<std::string> letto_il;
  bool urgente = false;
  std::optional<util::Date> scade_il;
};

const sql::Table<Messaggio>& messaggi() {
  static const sql::Table<Messaggio> t{
      "messaggi",
      {
          col("id", &Messaggio::id).primary_key(),
          col("testo", &Messaggio::testo).not_null(),
          col("persona_id", &Messaggio::persona_id).references("persone", "id", OnDelete::Cascade),
          col("letto", &Messaggio::letto).default_boolean(false),
          col("letto_il", &Messaggio::letto_il).timestamp(),
          col("urgente", &Messaggio::urgente).not_null().default_boolean(true),
          col("scade_il", &Messaggio::scade_il),
      }};
  return t;
}

// An older stored table gains the declared columns, with their defaults for
// the rows it already holds and their references enforced.
TEST_F(SchemaTest, AddedColumnsBehaveAsDeclared) {
  create_all();
  auto s = pool_->session();
  s.exec("CREATE TABLE messaggi (id INTEGER PRIMARY KEY, testo TEXT NOT NULL)");
  s.exec("INSERT INTO messaggi (testo) VALUES ('vecchio')");
  for (const char* c : {"persona_id", "letto", "letto_il", "urgente", "scade_il"}) s.exec(messaggi().add_column_sql(c));
  s.commit();
  auto old = messaggi().get(s, 1);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->letto, false);
  EXPECT_TRUE(old->urgente);
  EXPECT_EQ(old->letto_il, std::nullopt);
  EXPECT_EQ(s.scalar<std::string>("SELECT type FROM pragma_table_info('messaggi') WHERE name = 'letto_il'"),
            sql::timestamp_type());

  Persona p;
  p.cognome = "Rossi";
  persone().insert(s, p);
  Messaggio m;
  m.testo = "nuovo";
  m.persona_id = p.id;
  messaggi().insert(s, m);
  EXPECT_EQ(m.letto, false);  // read back from the default
  m.id = 0;
  m.persona_id = 999;
  try {
    messaggi().insert(s, m);
    FAIL() << "an added reference is not enforced";
  } catch (const sql::Error& e) {
    EXPECT_TRUE(e.is_foreign_key()) << e.what();
  }
  persone().remove(s, p.id);
  s.commit();
  EXPECT_EQ(s.scalar<int>("SELECT count(*) FROM messaggi"), 1);  // cascaded with its person
}

TEST(SchemaDeclaration, ColumnsNoEngineCanAddAreRefused) {
  struct R { std::int64_t id = 0; std::string x; std::optional<std::string> u; std::string d; };
  sql::Table<R> t{"r",
                  {col("id", &R::id).primary_key(), col("x", &R::x).not_null(), col("u", &R::u).unique(),
                   col("d", &R::d).not_null().default_value("")}};
  for (const char* c : {"id", "x", "u", "nope"}) EXPECT_THROW(t.add_column_sql(c), sql::Error) << c;
  EXPECT_NO_THROW(t.add_column_sql("d"));
}

// Readers tell dates and moments from the declaration, whatever the type's text.
TEST(SchemaDeclaration, KindsAndBooleanDefaultsComeFromTheDeclaration) {
  const auto& cols = messaggi().columns();
  auto kind = [&](const char* name) { return cols[*messaggi().column_index(name)].kind; };
  EXPECT_EQ(kind("letto_il"), sql::ColumnKind::Timestamp);
  EXPECT_EQ(kind("scade_il"), sql::ColumnKind::Date);
  EXPECT_EQ(kind("testo"), sql::ColumnKind::Plain);
  EXPECT_EQ(pratiche().columns()[2].kind, sql::ColumnKind::Date);  // aperta_il, a plain Date
  struct R { std::int64_t id = 0; std::string when; int n = 0; };
  sql::Table<R> typed{"r", {col("id", &R::id).primary_key(), col("when", &R::when).type("DATETIME")}};
  EXPECT_EQ(typed.columns()[1].kind, sql::ColumnKind::Plain);

  EXPECT_EQ(cols[*messaggi().column_index("letto")].default_sql, sql::boolean(false));
  EXPECT_EQ(cols[*messaggi().column_index("urgente")].default_sql, sql::boolean(true));
  EXPECT_THROW(col("n", &R::n).default_boolean(false), sql::Error);
  EXPECT_THROW(col("when", &R::when).default_boolean(true), sql::Error);
}

TEST(SchemaDeclaration, MistakesAreRefused) {
  struct R { std::int64_t id = 0; std::string x; };
  EXPECT_THROW((sql::Table<R>{"r", {col("id", &R::id), col("id", &R::x)}}), sql::Error);
  EXPECT_THROW((sql::Table<R>{"r", {col("id", &R::id)}, {sql::unique("uq", {"nope"})}}), sql::Error);
  sql::Table<R> odd{"we\"ird", {col("id", &R::id).primary_key(), col("x", &R::x).default_value("it's")}};
  EXPECT_NE(odd.create_table_sql().find("\"we\"\"ird\""), std::string::npos);
  EXPECT_NE(odd.create_table_sql().find("DEFAULT 'it''s'"), std::string::npos);
}

}  // namespace
