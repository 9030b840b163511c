// Request bodies made to bring the server down: JSON nested deep enough to
// overflow the stack of whatever walks it, and sign-in bodies meant to fill
// the memory before anyone is known. Each gets the route's usual refusal,
// and the server stays up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api_support.h"

namespace {

using platform::Json;

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  return out + "1" + std::string(depth, '}');
}

// The body `before` + value + `after`, the value nested so that the whole
// body is `depth` levels deep (the body's own object is the first).
using Nesting = std::string (*)(std::size_t);
std::string member_at_depth(const std::string& before, Nesting nest, std::size_t depth, const std::string& after) {
  return before + nest(depth - 1) + after;
}

std::string error_type(const testkit::Reply& r) {
  Json j = Json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j["detail"].is_array() || j["detail"].empty()) return "";
  return j["detail"][0].value("type", "");
}

}  // namespace

TEST(HostileBodies, DeepJsonIsRefusedOnEveryRouteThatReadsJson) {
  apitest::ApiFixture f;
  const std::string token = f.token();
  testkit::Client browser = f.signed_in();
  std::int64_t persona;
  {
    auto db = f.db();
    db.exec("INSERT INTO persone (cognome) VALUES ('Neri')");
    persona = db.last_insert_id();
    db.commit();
  }
  const std::string persona_url = "/api/v1/persone/" + std::to_string(persona);
  const std::string login_before = "{\"email\":", login_after = ",\"password\":\"x\"}";
  const std::string dm_before = "{\"other_user_id\":", persona_before = "{\"cognome\":\"Verdi\",\"note\":";
  const std::string version_before = "{\"nome\":\"Lia\",\"version\":";
  enum Who { anyone, api, user };
  struct Case {
    const char* name;
    Who who;
    const char* method;
    std::string target, body;
    int status;
    bool refused_as_json;  // the reader's refusal, not the route's own
  } cases[] = {
      {"sign-in, 65 levels", anyone, "POST", "/api/auth/login",
       member_at_depth(login_before, arrays, 65, login_after), 422, true},
      {"sign-in, 65 objects", anyone, "POST", "/api/auth/login",
       member_at_depth(login_before, objects, 65, login_after), 422, true},
      {"sign-in, 64 levels: a value, the wrong kind", anyone, "POST", "/api/auth/login",
       member_at_depth(login_before, arrays, 64, login_after), 422, false},
      // Far past what a sign-in may send: refused before it is read.
      {"sign-in, 100,000 levels", anyone, "POST", "/api/auth/login",
       member_at_depth(login_before, arrays, 100000, login_after), 413, false},
      {"direct conversation, 65 levels", user, "POST", "/chat/api/create-dm",
       member_at_depth(dm_before, arrays, 65, "}"), 422, true},
      {"direct conversation, 30,000 levels", user, "POST", "/chat/api/create-dm",
       member_at_depth(dm_before, arrays, 30000, "}"), 422, true},
      {"direct conversation, 100,000 levels: past its body limit", user, "POST", "/chat/api/create-dm",
       member_at_depth(dm_before, arrays, 100000, "}"), 413, false},
      {"direct conversation, 64 levels", user, "POST", "/chat/api/create-dm",
       member_at_depth(dm_before, arrays, 64, "}"), 400, false},
      {"REST create, 65 levels", api, "POST", "/api/v1/persone",
       member_at_depth(persona_before, arrays, 65, "}"), 422, true},
      {"REST create, 100,000 levels", api, "POST", "/api/v1/persone",
       member_at_depth(persona_before, arrays, 100000, "}"), 422, true},
      {"REST create, 100,000 objects", api, "POST", "/api/v1/persone",
       member_at_depth(persona_before, objects, 100000, "}"), 422, true},
      {"REST create, 64 levels", api, "POST", "/api/v1/persone",
       member_at_depth(persona_before, arrays, 64, "}"), 400, false},
      {"REST update, a deep version", api, "PUT", persona_url,
       member_at_depth(version_before, arrays, 100000, "}"), 422, true},
      {"REST update, a version of 64 levels", api, "PUT", persona_url,
       member_at_depth(version_before, arrays, 64, "}"), 409, false},
      {"REST update, bare brackets", api, "PUT", persona_url, std::string(100000, '['), 422, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testkit::Fields headers;
    if (k.who == api) headers = apitest::bearer(token);
    testkit::Client anonymous = f.client();
    testkit::Client& c = k.who == user ? browser : anonymous;
    auto r = c.request(k.method, k.target, k.body, "application/json", headers);
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 200);
    EXPECT_EQ(error_type(r) == "json_invalid", k.refused_as_json) << r.body.substr(0, 200);
  }
  EXPECT_EQ(f.client().get("/api/v1/health").status, 200);
  EXPECT_EQ(f.db().scalar<std::int64_t>("SELECT COUNT(*) FROM persone"), 1);
}

// What the senders' own threads and buffers may add, in this same process;
// the sanitizers keep freed blocks and give each thread more stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kMemorySlack = 160u << 20;
#else
constexpr std::uint64_t kMemorySlack = 48u << 20;
#endif

// Thirty-two anonymous sign-ins of 8 MiB each at once: each is answered
// 413 before its body is read, and the process's memory hardly moves.
TEST(HostileBodies, ParallelHugeSignInsAreRefusedUnread) {
  apptest::AppFixture f;
  f.client().get("/login");
  constexpr std::uint64_t kBody = 8u << 20;
  const std::string json_start = "{\"email\":\"a@studio.test\",\"password\":\"";
  const std::string form_start = "password=";
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t filler;  // bytes sent after the head
  } cases[] = {
      {"JSON of declared length",
       "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kBody) + "\r\n\r\n" + json_start,
       kBody - json_start.size()},
      {"JSON in one chunk of 8 MiB",
       "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n800000\r\n",
       kBody},
      {"the sign-in form",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(kBody) + "\r\n\r\n" + form_start,
       kBody - form_start.size()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint64_t rss0 = testkit::resident_bytes();
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> peak{rss0};
    std::thread sampler([&] {
      while (sending) {
        std::uint64_t now = testkit::resident_bytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<testkit::Client::Streamed> out(32);
    std::vector<std::thread> senders;
    for (auto& o : out) senders.emplace_back([&] { o = testkit::Client(f.server->port()).stream_body(k.head, k.filler); });
    for (auto& t : senders) t.join();
    sending = false;
    sampler.join();
    for (const auto& o : out) EXPECT_EQ(o.reply.rfind("HTTP/1.1 413", 0), 0u) << o.reply.substr(0, 80);
    EXPECT_LT(peak.load(), rss0 + kMemorySlack) << "peak " << (peak.load() - rss0) / 1024 << " KiB over the start";
  }
  EXPECT_EQ(f.client().post_json("/api/auth/login", {{"email", apptest::kAdminEmail}, {"password", "sbagliata"}}).status,
            401);
}
