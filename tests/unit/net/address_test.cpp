// Addresses for SMTP commands and headers.
#include <gtest/gtest.h>

#include "platform/net/address.h"

namespace net = platform::net;

namespace {

// The part before the at sign may have 64 bytes and the whole address 254, so 64 + 1 + 189 passes
// and one byte more does not. Letters outside ASCII are accepted. Spaces, angle brackets and
// control characters are refused anywhere, because a line break or a closing bracket would end the
// address inside an SMTP command and let the rest be read as a new one.
TEST(PlainAddress, OnlyOneBareAddressPasses) {
  using namespace std::string_literals;
  struct Case {
    // A std::string and not a pointer, so that the case with a zero byte in the middle keeps its
    // full length.
    std::string s;
    bool ok;
  } cases[] = {
      {"a@b", true},
      {"mario.rossi+studio@pec.example.it", true},
      {"città@example.it", true},
      {std::string(64, 'a') + "@" + std::string(189, 'b'), true},  // 254 bytes
      {std::string(64, 'a') + "@" + std::string(190, 'b'), false},
      {std::string(65, 'a') + "@b.it", false},
      {"", false},
      {"@b.it", false},
      {"a@", false},
      {"ab.it", false},
      {"a@b@c.it", false},
      {"a b@c.it", false},
      {"<a@b.it>", false},
      {"a@b.it>\r\nDATA", false},
      {"a@b.it\n", false},
      {"a@b.it\r", false},
      {"a\0@b.it"s, false},
      {"a\t@b.it", false},
      {"a\x7f@b.it", false},
  };
  // PrintToString escapes control characters, which keeps the cases with line breaks readable in a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(net::is_plain_address(c.s), c.ok) << testing::PrintToString(c.s);
}

// The text is either a bare address or a name followed by an address in angle brackets, and
// nothing may come after the closing bracket. Quotes around the name are removed and escaped
// quotes inside it restored; an unescaped quote or an angle bracket in the name refuses the whole
// text. The address itself may not hold a space or be empty.
TEST(Mailbox, ReadsNameAndAddress) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // name, address
  } cases[] = {
      {"studio@x.it", {{"", "studio@x.it"}}},
      {"  studio@x.it ", {{"", "studio@x.it"}}},
      {"<studio@x.it>", {{"", "studio@x.it"}}},
      {"Studio Legale <studio@x.it>", {{"Studio Legale", "studio@x.it"}}},
      {"Studio Legale<studio@x.it>", {{"Studio Legale", "studio@x.it"}}},
      {"\"Rossi, Bianchi & C.\" <studio@x.it>", {{"Rossi, Bianchi & C.", "studio@x.it"}}},
      {"\"Lo \\\"Studio\\\"\" <studio@x.it>", {{"Lo \"Studio\"", "studio@x.it"}}},
      {"Studio Città <studio@x.it>", {{"Studio Città", "studio@x.it"}}},
      {"Studio Legale", std::nullopt},
      {"Studio <studio@x.it> altro", std::nullopt},
      {"Studio <studio@x.it>>", std::nullopt},
      {"a<b <studio@x.it>", std::nullopt},
      {"\"a\"b\" <studio@x.it>", std::nullopt},
      {"Studio <a b@x.it>", std::nullopt},
      {"Studio <>", std::nullopt},
      {"Studio\r\nBcc: x@y.it <studio@x.it>", std::nullopt},
      {"studio@x.it>\r\nDATA", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = net::parse_mailbox(c.text);
    // Stops the test when only one side has a value, so both can be read below.
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->name, c.want->first) << c.text;
      EXPECT_EQ(m->address, c.want->second) << c.text;
    }
  }
}

// A plain name is written as it is. A comma would separate two addresses in a header, so such a
// name is quoted, and quotes inside it are escaped. A name outside ASCII becomes an encoded word,
// the base64 of its UTF-8 bytes.
TEST(Mailbox, HeaderFormQuotesOrEncodesTheName) {
  struct Case {
    net::Mailbox m;
    std::string header;
  } cases[] = {
      {{"", "studio@x.it"}, "studio@x.it"},
      {{"Studio Legale", "studio@x.it"}, "Studio Legale <studio@x.it>"},
      {{"Rossi, Bianchi", "studio@x.it"}, "\"Rossi, Bianchi\" <studio@x.it>"},
      {{"Lo \"Studio\"", "studio@x.it"}, "\"Lo \\\"Studio\\\"\" <studio@x.it>"},
      {{"Studio Città", "studio@x.it"}, "=?utf-8?b?U3R1ZGlvIENpdHTDoA==?= <studio@x.it>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::format_mailbox(c.m), c.header);
    // What is written reads back as the same mailbox (encoded names aside).
    auto back = net::parse_mailbox(c.header);
    ASSERT_TRUE(back) << c.header;
    EXPECT_EQ(back->address, c.m.address);
    if (c.header.find("=?") == std::string::npos) {
      EXPECT_EQ(back->name, c.m.name);
    }
  }
}

TEST(Mailbox, PrintableFormForMessages) {
  // Each control byte becomes one question mark, so a carriage return and a line feed give two and
  // the text stays on one line.
  EXPECT_EQ(net::printable_address("a@b.it>\r\nDATA"), "a@b.it>??DATA");
  // The limit is 80 bytes and the accented letter takes bytes 80 and 81. It is dropped whole,
  // since half of it would be invalid UTF-8, and the ellipsis marks the cut.
  std::string long_one = std::string(79, 'a') + "à";  // the cut falls inside "à"
  EXPECT_EQ(net::printable_address(long_one + "zz"), std::string(79, 'a') + "…");
  // Exactly 80 bytes, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(net::printable_address(std::string(78, 'a') + "à"), std::string(78, 'a') + "à");
}

}  // namespace
