// Requests whose framing cannot be trusted are refused and the connection
// closed, so that no body is ever read as the next request.
#include <gtest/gtest.h>

#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;

namespace {

std::size_t count_replies(const std::string& raw) {
  std::size_t n = 0;
  for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Framing, DoubtfulRequestsAreRefusedAndClosed) {
  web::Router router;
  router.post("/echo", [](web::Request& r) { return web::Response::json(r.body); });
  router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  testkit::TestServer srv(router);
  // Sent after every case: answered only when the first request was sound.
  const std::string next = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string smuggled = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
    std::string status;  // of the first reply
    std::size_t replies;
  } cases[] = {
      {"no Host", "GET /ping HTTP/1.1\r\n\r\n", "400", 1},
      {"two Host", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", 1},
      {"no Host in HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", "200", 1},  // 1.0 closes by itself
      {"gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "501", 1},
      {"identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "501", 1},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled,
       "501", 1},
      {"gzip then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       "501", 1},
      {"empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked\r\n\r\n" + smuggled, "400", 1},
      {"bad coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chun/ked\r\n\r\n" + smuggled, "400", 1},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, "400", 1},
      {"chunked and a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + smuggled, "400", 1},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "400", 1},
      {"chunk size too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nhello\r\n", "400", 1},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + smuggled, "200", 2},
  };
  for (const auto& k : cases) {
    std::string reply = testkit::Client(srv.port()).raw(k.request + next, std::chrono::seconds(3));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + k.status) << k.name << ":\n" << reply;
    EXPECT_EQ(count_replies(reply), k.replies) << k.name << ":\n" << reply;
    if (k.status != "200") {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << k.name;
    }
  }
  auto ok = testkit::Client(srv.port()).raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                            smuggled + next);
  EXPECT_NE(ok.find("\"hello\""), std::string::npos) << ok;
}
