// Mention extraction, the comparison of mentioned names, the length limit
// and trimming of chat messages.
#include <gtest/gtest.h>

#include "app/chat/text.h"

using novatrio::chat::extract_mentions;
using novatrio::chat::kMaxMessageChars;
using novatrio::chat::mention_key;
using novatrio::chat::message_too_long;
using novatrio::chat::trim_message;
using Names = std::vector<std::string>;

TEST(ChatMentions, CandidatesFollowTheAtSignRules) {
  struct Case {
    const char* text;
    Names expected;
  } cases[] = {
      {"@Mario, ci sei?", {"Mario"}},
      {"@Mario ciao", {"Mario ciao"}},
      {"@Mario  \n\tciao come va", {"Mario ciao"}},          // any white space joins, one blank in the name
      {"@Mario 3 copie", {"Mario"}},                         // a second run must be letters
      {"@Mario, @Luigi", {"Mario", "Luigi"}},
      {"scrivi a mario@studio.it", {}},                      // inside an e-mail address
      {"x_@Mario", {}},                                      // after an underscore
      {"9@Mario", {}},                                       // after a digit
      {"è@Mario", {}},                                       // after a letter outside ASCII
      {"(@Mario)", {"Mario"}},
      {"@@Mario", {"Mario"}},                                // the second sign follows a sign
      {"@", {}},
      {"@ Mario", {}},
      {"@Niccolò", {"Niccolò"}},                             // accented letters are letters
      {"@Nicolò, ci sei?", {"Nicolò"}},
      {"@Mattìa Rossi", {"Mattìa Rossi"}},
      {"@José Rossi", {"José Rossi"}},
      {"@Nicolo\u0300, @Zoe\u0308", {"Nicolo\u0300", "Zoe\u0308"}},  // combining accents stay with their letter
      {"@\u0300Mario", {}},                                  // a name starts with a letter
      {"e\u0300@Mario", {}},                                 // a combining accent ends no word
      {"@Ελένη και", {"Ελένη και"}},                         // any script
      {"@Niccolò3 copie", {"Niccolò"}},                      // a digit ends the run
      {"@Nicolò’s", {"Nicolò"}},                             // so does an apostrophe
      {"@Anna\u00a0Maria", {"Anna Maria"}},                  // no-break space is white space
      {"@Mario ciao @Luigi", {"Mario ciao", "Luigi"}},       // scanning goes on after the taken text
  };
  for (const auto& c : cases) EXPECT_EQ(extract_mentions(c.text), c.expected) << c.text;
}

TEST(ChatMentions, IllFormedTextNeverBreaksTheScan) {
  EXPECT_EQ(extract_mentions(std::string("\xff@Mario \xc3")), (Names{"Mario"}));
}

TEST(ChatMentions, NamesCompareComposedAndCaseFolded) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Mario", "MARIO", true},
      {"Niccolò", "NICCOLÒ", true},
      {"Niccolò", "Niccolo\u0300", true},   // decomposed as some keyboards send it
      {"NICCOLO\u0300", "niccolò", true},
      {"Mattìa Rossi", "mattìa rossi", true},
      {"Niccolò", "Niccolo", false},        // the accent is part of the name
      {"Mario Rossi", "Mario  Rossi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mention_key(c.a) == mention_key(c.b), c.same) << c.a << " / " << c.b;
}

TEST(ChatText, AMessageHoldsAtMostSixteenThousandCharacters) {
  auto times = [](std::string_view ch, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += ch;
    return out;
  };
  struct Case {
    std::string text;
    bool too_long;
  } cases[] = {
      {"", false},
      {times("a", kMaxMessageChars), false},
      {times("a", kMaxMessageChars + 1), true},
      {times("è", kMaxMessageChars), false},  // characters, not bytes
      {times("è", kMaxMessageChars + 1), true},
      {times("\U0001F4DC", kMaxMessageChars), false},
      {times("\U0001F4DC", kMaxMessageChars) + "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(message_too_long(c.text), c.too_long) << c.text.size() << " bytes";
}

TEST(ChatText, TrimmingTakesUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  ciao \n", "ciao"},
      {"\u3000\u00a0ciao a tutti\u2003", "ciao a tutti"},
      {" \t\r\n ", ""},
      {"\u00a0", ""},
      {"già", "già"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_message(c.in), c.out) << c.in;
}
