// The country codes are searched by halving: they must stay sorted and
// unique, and the Union's members must be among them.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/util/countries.h"

namespace {

using platform::util::is_eu_country;
using platform::util::is_iso_country;
using platform::util::iso_country_codes;

TEST(Countries, TheListIsSortedUniqueAndOfTwoCapitals) {
  auto codes = iso_country_codes();
  EXPECT_EQ(codes.size(), 249u);
  EXPECT_TRUE(std::adjacent_find(codes.begin(), codes.end(), [](auto a, auto b) { return !(a < b); }) == codes.end());
  for (auto c : codes) {
    EXPECT_TRUE(c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z') << c;
    EXPECT_TRUE(is_iso_country(c)) << c;
  }
}

TEST(Countries, CodesAndMembersOfTheUnion) {
  struct Case {
    const char* code;
    bool iso, eu;
  } cases[] = {{"IT", true, true},  {"DE", true, true},   {"GR", true, true},  {"EL", false, false},
               {"GB", true, false}, {"CH", true, false},  {"US", true, false}, {"AD", true, false},
               {"ZW", true, false}, {"it", false, false}, {"XX", false, false}, {"", false, false},
               {"ITA", false, false}, {"I", false, false}};
  for (const auto& k : cases) {
    EXPECT_EQ(is_iso_country(k.code), k.iso) << k.code;
    EXPECT_EQ(is_eu_country(k.code), k.eu) << k.code;
  }
  auto codes = iso_country_codes();
  EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](auto c) { return is_eu_country(c); }), 27);
}

}  // namespace
