// What the REST interface's record conversion adds to the declaration-driven
// JSON rules: lengths, enumerations, and dates that JSON cannot carry.
#include <gtest/gtest.h>

#include "app/core/models.h"
#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/core/record_io.h"

namespace {

using novatrio::JsonIn;
using novatrio::json_to_record;
using platform::Json;

TEST(ApiRecords, TextsFitTheirDeclaredLengthAndChoices) {
  struct Case {
    Json body;
    const char* refused;  // the column named, or "" when accepted
  } cases[] = {
      {{{"provincia", "RM"}}, ""},
      {{{"provincia", "ÀÈ"}}, ""},  // two characters, four bytes
      {{{"provincia", "RMA"}}, "provincia"},
      {{{"cap", "001234"}}, "cap"},
      {{{"ruolo", std::string(100, 'x')}}, ""},
      {{{"ruolo", std::string(101, 'x')}}, "ruolo"},
      {{{"nome", std::string("a\0b", 3)}}, "nome"},
      {{{"email", "a@studio.test\r\nBcc: x@y.it"}}, "email"},
      {{{"pec", "a@pec.test\n"}}, "pec"},
      {{{"nome", "Ro\vssi"}}, "nome"},
      {{{"nome", "Ro\assi"}}, "nome"},
      {{{"nome", "Ro\xC2\x85ssi"}}, "nome"},  // C1 next line
      {{{"indirizzo", "Via Roma 1\nScala B\t2"}}, ""},
      {{{"created_at", "2025-01-01 10:00:00"}}, "created_at"},
      {{{"updated_at", nullptr}}, "updated_at"},
  };
  for (const auto& k : cases) {
    novatrio::Utente u;
    u.nome = "Prima";
    auto errors = json_to_record(novatrio::utenti_table(), u, k.body);
    SCOPED_TRACE(k.body.dump());
    if (*k.refused) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].field, k.refused);
      EXPECT_EQ(*u.nome, "Prima");
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
  novatrio::Persona p;
  auto errors = json_to_record(novatrio::persone_table(), p, Json{{"natura", "pa"}, {"classificazione", "giuridica"}});
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(p.natura, "pa");
  errors = json_to_record(novatrio::persone_table(), p, Json{{"natura", "PA"}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Deve essere uno di: privato, pa.");
}

TEST(ApiRecords, DatesAreTakenOnlyWhereTextMayCarryThem) {
  novatrio::Utente u;
  const Json body = {{"albo_data_iscrizione", "2020-12-31"}};
  EXPECT_TRUE(json_to_record(novatrio::utenti_table(), u, body).empty());
  u.albo_data_iscrizione.reset();
  auto errors = json_to_record(novatrio::utenti_table(), u, body, JsonIn{{}, false});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, "albo_data_iscrizione");
  EXPECT_FALSE(u.albo_data_iscrizione);
}

TEST(ApiRecords, StoredTimesThatAreNoTimesGoOutAsTheyAre) {
  novatrio::Persona p;
  p.created_at = "ieri sera";
  p.updated_at = "2025-01-15 10:00:00.5";
  Json out = novatrio::record_to_json(novatrio::persone_table(), p);
  EXPECT_EQ(out["created_at"], "ieri sera");
  EXPECT_NE(out["updated_at"].get<std::string>().find('T'), std::string::npos);
  EXPECT_NE(out["updated_at"].get<std::string>().find(".500000"), std::string::npos);
}

// Lists are written as text from rows, single records as a tree from the
// record: both must say the same, stored forms normalised by their types.
TEST(ApiRecords, TextAndTreeFormsOfARecordAgree) {
  namespace sql = platform::sql;
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<sql::Value> values;
  novatrio::DocumentoOnorario d;
  d.id = 12;
  d.tipo = "fattura";
  d.stato = "emessa";
  d.split_payment = true;
  d.descrizione = "D'Angelo \"Zio\" \\ \t\n\x01\x1f Niccolò 🙂 fine";
  d.note_interne = std::string("rotto \xff\xfe qui");
  d.created_at = "2025-01-15 10:00:00";
  d.updated_at = "2025-01-15 10:00:00.25";
  const auto& t = novatrio::documenti_onorari_table();
  t.for_each_value(d, [&](const std::string& name, const sql::Value& v) {
    names->push_back(name);
    values.push_back(v);
  });
  // Stored as others may have written them: an amount without its decimals,
  // a date with a time, a flag as text.
  values[*t.column_index("totale")] = std::string("150");
  values[*t.column_index("data_documento")] = std::string("2025-02-03 00:00:00");
  values[*t.column_index("split_payment")] = std::int64_t{1};
  sql::Row row(names, values);
  novatrio::DocumentoOnorario typed = t.from_row(row);
  const std::vector<std::string_view> some = {"note_interne", "id"};
  for (std::span<const std::string_view> omit : {std::span<const std::string_view>{}, std::span<const std::string_view>(some)}) {
    std::string text;
    novatrio::append_row_json(text, t, row, omit);
    Json tree = novatrio::record_to_json(t, typed, omit);
    EXPECT_EQ(text, tree.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(Json::parse(text), tree);
  }
  Json out = Json::parse([&] {
    std::string text;
    novatrio::append_row_json(text, t, row);
    return text;
  }());
  EXPECT_EQ(out["totale"], "150.00");
  EXPECT_EQ(out["data_documento"], "2025-02-03");
  EXPECT_EQ(out["split_payment"], true);
  EXPECT_EQ(out["note_interne"], "rotto \ufffd\ufffd qui");
}

}  // namespace
