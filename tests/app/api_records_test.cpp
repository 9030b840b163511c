// What the REST interface's record conversion adds to the declaration-driven
// JSON rules: lengths, enumerations, and dates that JSON cannot carry.
#include <gtest/gtest.h>

#include "app/models.h"
#include "app/models_registry.h"
#include "app/record_io.h"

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

}  // namespace
