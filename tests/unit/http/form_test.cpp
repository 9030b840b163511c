/*
 * Pins how form data is decoded and encoded, from a raw string to an ordered list of name and
 * value pairs and back. Decoding cases run from tables and print their input on failure. Expected
 * text is written as raw bytes, so repaired UTF-8 is visible as replacement characters. The
 * encoder is checked through the parser, so a change to one has to fit the other.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

#include "platform/http/utf8.h"

namespace platform::http {
namespace {

// U+FFFD as UTF-8: three bytes that stand in for one undecodable sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ParseUrlencoded, Table) {
  struct Case {
    std::string input;
    Fields expected;
  };
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=mario+rossi&x=a%2Bb", {{"q", "mario rossi"}, {"x", "a+b"}}},
      {"%C3%A8=%c3%a8", {{"\xC3\xA8", "\xC3\xA8"}}},
      // Invalid escapes stay as written.
      {"a=%zz&b=%&c=%4&d=100%25%", {{"a", "%zz"}, {"b", "%"}, {"c", "%4"}, {"d", "100%%"}}},
      {"tag=x&tag=y&tag=x", {{"tag", "x"}, {"tag", "y"}, {"tag", "x"}}},
      {"flag&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"bad=%FF", {{"bad", kReplacement}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_urlencoded(c.input), c.expected) << c.input;
}

TEST(PercentDecode, PlusOnlyWhenAskedAndUtf8Repaired) {
  EXPECT_EQ(percent_decode("a+b%20c"), "a+b c");
  EXPECT_EQ(percent_decode("a+b", true), "a b");

  struct Case {
    std::string input, expected;
  };
  // A cut but valid prefix such as E2 82 collapses into one replacement. ED cannot be followed by
  // A0, so there the three bytes are replaced one by one.
  const Case cases[] = {
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C3%28", kReplacement + "("},
      {"x%E2%82", "x" + kReplacement},                              // truncated sequence
      {"%ED%A0%80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"%C0%AF", kReplacement + kReplacement},                     // overlong '/'
      {"%F4%90%80%80", kReplacement + kReplacement + kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    const std::string out = percent_decode(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_TRUE(is_valid_utf8(out));
  }
  // The explicit length keeps the trailing NUL, and the byte variant leaves FF unrepaired.
  EXPECT_EQ(percent_decode_bytes("%FF%00"), std::string("\xFF\0", 2));
}

TEST(PercentEncode, KeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a b/+&=%\xC3\xA8"), "a%20b%2F%2B%26%3D%25%C3%A8");
}

TEST(Urlencode, RoundTripsThroughParser) {
  const Fields fields = {
      {"q", "a&b=c d+e%f"}, {"name", "Nicol\xC3\xB2"}, {"empty", ""}, {"q", "second"}};
  const std::string encoded = urlencode(fields);
  EXPECT_EQ(encoded.find(' '), std::string::npos);
  // Comparing the whole list also proves that order and the repeated "q" survive.
  EXPECT_EQ(parse_urlencoded(encoded), fields);
}

TEST(FieldLookup, FirstAndAllValues) {
  const Fields fields = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(field_value(fields, "a"), "1");
  EXPECT_FALSE(field_value(fields, "c"));
  EXPECT_EQ(field_values(fields, "a"), (std::vector<std::string_view>{"1", "3"}));
}

}  // namespace
}  // namespace platform::http
