// The e-mail field check the forms share.
#include <gtest/gtest.h>

#include "app/core/validation.h"

namespace {

TEST(EmailFieldCheck, RefusesControlCharactersOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    bool refused;
  } cases[] = {
      {"", false},
      {"mario.rossi@studio.it", false},
      {"Studio Legale <studio@studio.it>", false},
      {"\"Rossi, Bianchi\" <studio@studio.it>", false},
      {"città@pec.it", false},             // non-ASCII letters are not controls
      {"a@b.it\u00A0", false},              // U+00A0 shares its lead byte with the C1 controls
      {"victim@x.it>\r\nDATA\r\n", true},
      {"a@b.it\n", true},
      {"a@b.it\r", true},
      {"a@b.it\tc", true},
      {"a\0b@c.it"s, true},
      {"a\x1b@b.it", true},
      {"a\x7f@b.it", true},
      {"a@b.it\u0085", true},               // NEL, a C1 line break
      {"a@b.it\xC2", false},                // a cut sequence is no control
  };
  for (const auto& c : cases) {
    auto err = novatrio::email_field_error("Email", c.value);
    EXPECT_EQ(err.has_value(), c.refused) << testing::PrintToString(c.value);
  }
  EXPECT_EQ(novatrio::email_field_error("PEC", "x\ny"), "Il campo «PEC» contiene caratteri non ammessi.");
}

}  // namespace
