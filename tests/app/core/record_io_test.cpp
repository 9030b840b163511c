// Records to and from JSON through their table declaration: each value is
// checked against its column's type, and a refusal writes nothing.
#include <gtest/gtest.h>

#include "app/core/models.h"
#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/core/record_io.h"

using novatrio::json_to_record;
using novatrio::record_to_json;
using platform::Json;

TEST(RecordJson, ValuesMustFitTheirColumns) {
  struct Case {
    const char* body;
    const char* refused;  // the column named in the refusal, or "" when accepted
  } cases[] = {
      {R"({"cognome": "Rossi", "is_cliente": true})", ""},
      {R"({"cognome": 12})", "cognome"},
      {R"({"is_cliente": 1})", "is_cliente"},
      {R"({"is_cliente": "true"})", "is_cliente"},
      {R"({"version": "3"})", "version"},
      {R"({"version": 3.5})", "version"},
      {R"({"version": 18446744073709551615})", "version"},
      {R"({"classificazione": null})", "classificazione"},
      {R"({"nome": null, "sconosciuta": [1, 2]})", ""},
      {R"({"created_at": 20250101})", "created_at"},
  };
  for (const auto& k : cases) {
    novatrio::Persona p;
    p.cognome = "Prima";
    p.nome = "Anna";
    auto errors = json_to_record(novatrio::persone_table(), p, Json::parse(k.body));
    if (*k.refused) {
      ASSERT_EQ(errors.size(), 1u) << k.body;
      EXPECT_EQ(errors[0].field, k.refused);
      EXPECT_EQ(*p.cognome, "Prima") << "nothing is written on a refusal: " << k.body;
      EXPECT_EQ(*p.nome, "Anna");
    } else {
      EXPECT_TRUE(errors.empty()) << k.body;
    }
  }
}

TEST(RecordJson, DatesAndAmountsTravelAsText) {
  novatrio::DocumentoOnorario d;
  struct Case {
    Json value;
    std::optional<std::string> stored;  // nullopt: refused
  } amounts[] = {{"150.5", "150.50"},      {150, "150.00"},          {"1e3", "1000.00"},
                 {"9999999999.99", "9999999999.99"}, {"10000000000", std::nullopt}, {"9999999999.999", std::nullopt},
                 {"abc", std::nullopt},    {true, std::nullopt}};
  for (const auto& k : amounts) {
    d.compenso_netto.reset();
    auto errors = json_to_record(novatrio::documenti_onorari_table(), d, Json{{"compenso_netto", k.value}});
    if (k.stored) {
      EXPECT_TRUE(errors.empty()) << k.value.dump();
      ASSERT_TRUE(d.compenso_netto);
      EXPECT_EQ(d.compenso_netto->to_fixed(2), *k.stored);
    } else {
      EXPECT_EQ(errors.size(), 1u) << k.value.dump();
      EXPECT_FALSE(d.compenso_netto);
    }
  }
  novatrio::Utente u;
  EXPECT_EQ(json_to_record(novatrio::utenti_table(), u, Json{{"albo_data_iscrizione", "2020-02-30"}}).size(), 1u);
  EXPECT_TRUE(json_to_record(novatrio::utenti_table(), u, Json{{"albo_data_iscrizione", "2020-12-31"}}).empty());
  Json out = record_to_json(novatrio::utenti_table(), u, std::vector<std::string_view>{"password_hash"});
  EXPECT_EQ(out["albo_data_iscrizione"], "2020-12-31");
  EXPECT_FALSE(out.contains("password_hash"));
  EXPECT_EQ(out.begin().key(), "id");  // column order
  EXPECT_EQ(out["is_active"], true);
}

TEST(RecordJson, OnlyWritableColumnsAreTaken) {
  novatrio::Persona p;
  p.id = 7;
  const std::vector<std::string_view> writable = {"cognome"};
  auto errors = json_to_record(novatrio::persone_table(), p, Json{{"id", 999}, {"cognome", "Verdi"}}, writable);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(*p.cognome, "Verdi");
}
