#include <gtest/gtest.h>

#include "platform/util/fold.h"

using platform::util::fold_for_search;

TEST(Fold, LatinLettersLoseTheirMarksAndCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"NICOLÒ", "nicolo"},
      {"Città di Castello", "citta di castello"},
      {"Nicolo\xCC\x80", "nicolo"},  // o followed by a combining grave
      {"Àlvarez Íñigo", "alvarez inigo"},
      {"Straße", "strasse"},
      {"Łódź", "lodz"},
      {"Æsop Œuvre Øre", "aesop oeuvre ore"},
      {"Ștefan Ţara", "stefan tara"},
      {"50% a_b C:\\dati", "50% a_b c:\\dati"},  // signs stay as they are
      {"Ελένη €", "Ελένη €"},                    // other scripts stay as they are
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(fold_for_search(k.in), k.out) << k.in;
  // Broken UTF-8 is copied, never read past its end.
  EXPECT_EQ(fold_for_search(std::string("a\xC3", 2)), std::string("a\xC3", 2));
}

#include "platform/util/utf8.h"

TEST(Utf8, RoundTripsAndStopsAtACutSequence) {
  std::string out;
  for (char32_t cp : {U'a', U'à', U'€', U'😀'}) platform::util::append_utf8(out, cp);
  EXPECT_EQ(out, "aà€😀");
  EXPECT_EQ(platform::util::decode_utf8(out), U"aà€😀");
  EXPECT_EQ(platform::util::decode_utf8("a\xE2\x82"), U"a\uFFFD");
}
