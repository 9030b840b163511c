// Message headers stay one line each whatever the values carry.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/net/mime.h"

namespace net = platform::net;

namespace {

// The header lines of each part (up to its blank line), unfolded.
std::vector<std::string> header_lines(const std::string& message) {
  std::vector<std::string> out;
  bool in_headers = true;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find("\r\n", pos);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(pos, end - pos);
    pos = end + 2;
    if (line.rfind("--", 0) == 0) {
      in_headers = true;  // a boundary opens the next part's headers
      continue;
    }
    if (!in_headers) continue;
    if (line.empty()) {
      in_headers = false;
    } else if (line[0] == ' ' && !out.empty()) {
      out.back() += line;
    } else {
      out.push_back(line);
    }
  }
  return out;
}

TEST(MimeHeaders, ValuesCannotAddHeadersOrControlCharacters) {
  const std::set<std::string> known = {"MIME-Version", "Content-Type", "Content-Transfer-Encoding", "From", "To",
                                       "Subject",      "Cc",           "Content-Disposition"};
  struct Case {
    const char* what;
    net::MailHeaders h;
    net::MimeAttachment att;
  };
  const std::string evil = "x\r\nBcc: spia@x.it\r\n\r\nCorpo falso";
  const Case cases[] = {
      {"subject", {"a@x.it", "b@x.it", "Oggetto" + evil, ""}, {"a.pdf", "x", "application", "pdf"}},
      {"non-ASCII subject", {"a@x.it", "b@x.it", "Città" + evil, ""}, {"a.pdf", "x", "application", "pdf"}},
      {"from", {"Studio " + evil + " <a@x.it>", "b@x.it", "S", ""}, {"a.pdf", "x", "application", "pdf"}},
      {"to", {"a@x.it", "b@x.it" + evil, "S", ""}, {"a.pdf", "x", "application", "pdf"}},
      {"non-ASCII to", {"a@x.it", "Però <b@x.it>" + evil, "S", ""}, {"a.pdf", "x", "application", "pdf"}},
      {"cc", {"a@x.it", "b@x.it", "S", "c@x.it" + evil}, {"a.pdf", "x", "application", "pdf"}},
      {"bare CR and LF", {"a@x.it", "b@x.it", "S\rBcc: y@x.it\nBcc: z@x.it", ""}, {"a.pdf", "x", "application", "pdf"}},
      {"NUL and ESC", {"a@x.it", "b@x.it", std::string("S\0\x1b[31m", 7), ""}, {"a.pdf", "x", "application", "pdf"}},
      {"file name", {"a@x.it", "b@x.it", "S", ""}, {"a.pdf\"" + evil, "x", "application", "pdf"}},
      {"non-ASCII file name", {"a@x.it", "b@x.it", "S", ""}, {"però.pdf" + evil, "x", "application", "pdf"}},
      {"media type", {"a@x.it", "b@x.it", "S", ""}, {"a.pdf", "x", "application", "pdf" + evil}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& msg : {net::build_text_message(c.h, "Corpo"),
                                   net::build_mixed_message(c.h, "Corpo", {c.att}, "BOUNDARY")}) {
      for (const auto& line : header_lines(msg)) {
        auto colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_TRUE(known.count(line.substr(0, colon))) << line;
        for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << line;
      }
    }
  }
}

}  // namespace
