#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/smtp.h"

namespace net = platform::net;

namespace {

// Refused before any connection: the cause and the address (control
// characters as "?"), for the caller to word.
TEST(SmtpEnvelope, ABadAddressIsReportedByCauseAndAddress) {
  struct Case {
    std::string from;
    std::vector<std::string> to;
    net::SmtpFailure kind;
    std::string shown;
  } cases[] = {
      {"a b@test.it", {"x@test.it"}, net::SmtpFailure::InvalidSender, "a b@test.it"},
      {"studio@test.it", {"x@test.it", "y@test.it>\r\nRSET"}, net::SmtpFailure::InvalidRecipient, "y@test.it>??RSET"},
  };
  net::SmtpOptions o;
  o.host = "127.0.0.1";
  o.port = 9;  // never reached
  for (const auto& c : cases) {
    try {
      net::smtp_send(o, c.from, c.to, "Subject: x\r\n\r\nx\r\n");
      ADD_FAILURE() << c.from;
    } catch (const net::SmtpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.from;
      EXPECT_EQ(std::string(e.what()), c.shown) << c.from;
    }
  }
}

}  // namespace
