// The in-memory token registry on a clock the test moves: expiry, revocation,
// listing, and log lines that never show a token.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api_support.h"
#include "app/api/token_store.h"

namespace {

using novatrio::api::TokenStore;
using std::chrono::seconds;

struct Store {
  std::shared_ptr<apitest::FakeClock> clock = std::make_shared<apitest::FakeClock>();
  apitest::LogCapture log;
  TokenStore store{[c = clock] { return c->now; }, log.sink()};
};

TEST(TokenStore, TokensAre43UrlSafeCharactersAndNeverRepeat) {
  Store s;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = s.store.create_token(1, "a@studio.test").token;
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(s.store.get_active_tokens_count(), 200u);
}

TEST(TokenStore, ExpiresOnlyPastItsExpiryAndIsThenGone) {
  Store s;
  auto issued = s.store.create_token(7, "anna@studio.test", 30);
  EXPECT_EQ(issued.entry.expires_at - issued.entry.created_at, std::chrono::days(30));
  EXPECT_TRUE(s.log.contains("INFO Token creato per utente anna@studio.test (valido fino al 2025-04-09 09:00:00)"));

  s.clock->now = issued.entry.expires_at;  // at the very instant: still valid
  auto at_expiry = s.store.verify_token(issued.token);
  ASSERT_TRUE(at_expiry);
  EXPECT_EQ(at_expiry->last_used, issued.entry.expires_at);

  s.clock->advance(seconds(1));
  EXPECT_FALSE(s.store.verify_token(issued.token));
  EXPECT_TRUE(s.log.contains("WARNING Token scaduto per anna@studio.test"));
  EXPECT_EQ(s.store.get_active_tokens_count(), 0u) << "the expired entry is removed by its verification";
  EXPECT_FALSE(s.store.revoke_token(issued.token));
  EXPECT_FALSE(s.store.verify_token("nessuno"));
}

TEST(TokenStore, RevocationsAndCleanUpRemoveWhatTheySay) {
  Store s;
  auto a1 = s.store.create_token(1, "a@studio.test", 1);
  auto b1 = s.store.create_token(2, "b@studio.test", 30);
  auto a2 = s.store.create_token(1, "a@studio.test", 30);
  auto b2 = s.store.create_token(2, "b@studio.test", 1);

  EXPECT_TRUE(s.store.revoke_token(b1.token));
  EXPECT_TRUE(s.log.contains("INFO Token revocato per b@studio.test"));
  EXPECT_FALSE(s.store.revoke_token(b1.token));

  s.clock->advance(std::chrono::days(2));
  EXPECT_EQ(s.store.get_active_tokens_count(), 3u) << "expired entries stay until verified or cleaned up";
  EXPECT_EQ(s.store.cleanup_expired(), 2u);  // a1 and b2
  EXPECT_TRUE(s.log.contains("INFO Rimossi 2 token scaduti"));
  EXPECT_TRUE(s.store.verify_token(a2.token));

  s.log.lines.clear();
  EXPECT_EQ(s.store.cleanup_expired(), 0u);
  EXPECT_TRUE(s.log.lines.empty()) << "nothing removed, nothing logged";

  s.store.create_token(1, "a@studio.test");
  EXPECT_EQ(s.store.revoke_all_user_tokens(1), 2u);
  EXPECT_TRUE(s.log.contains("INFO Revocati 2 token per user_id=1"));
  EXPECT_EQ(s.store.get_active_tokens_count(), 0u);

  // After a restore no token names the user it was issued to.
  std::vector<std::string> before;
  for (std::int64_t id : {1, 2, 3}) before.push_back(s.store.create_token(id, "x@studio.test").token);
  EXPECT_EQ(s.store.revoke_all(), 3u);
  EXPECT_TRUE(s.log.contains("INFO Revocati tutti i token (3)"));
  for (const auto& t : before) EXPECT_FALSE(s.store.verify_token(t));
  EXPECT_TRUE(s.store.verify_token(s.store.create_token(1, "x@studio.test").token)) << "the store goes on";
  (void)a1;
  (void)b2;
}

TEST(TokenStore, AnEntryKeepsTheStampItWasIssuedWith) {
  Store s;
  auto issued = s.store.create_token(4, "f@studio.test", 30, "stampa-1");
  auto entry = s.store.verify_token(issued.token);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->stamp, "stampa-1");
  EXPECT_EQ(s.store.get_user_tokens(4)[0].dump().find("stampa"), std::string::npos) << "listings leave it out";
}

TEST(TokenStore, UserListShowsTenCharactersInCreationOrder) {
  Store s;
  s.clock->now = platform::util::DateTime(platform::util::Date(2025, 3, 10), 9, 0, 0, 250);
  auto first = s.store.create_token(5, "c@studio.test");
  s.clock->now = platform::util::DateTime(platform::util::Date(2025, 3, 10), 10, 0, 0);
  s.store.create_token(6, "altro@studio.test");
  auto second = s.store.create_token(5, "c@studio.test");
  s.clock->advance(seconds(5));
  s.store.verify_token(first.token);

  auto list = s.store.get_user_tokens(5);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["token"], first.token.substr(0, 10) + "...");
  EXPECT_EQ(list[1]["token"], second.token.substr(0, 10) + "...");
  EXPECT_EQ(list[0]["created_at"], "2025-03-10T09:00:00.000250");
  EXPECT_EQ(list[0]["expires_at"], "2025-04-09T09:00:00.000250");
  EXPECT_EQ(list[0]["last_used"], "2025-03-10T10:00:05");
  EXPECT_EQ(list[1]["last_used"], "2025-03-10T10:00:00");
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "user_id", "created_at", "expires_at", "last_used"}));
}

TEST(TokenStore, NoLogLineShowsMoreThanTheTokensBeginning) {
  Store s;
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back(s.store.create_token(1, "d@studio.test", 1).token);
  s.store.verify_token(tokens[0]);
  s.store.revoke_token(tokens[1]);
  s.clock->advance(std::chrono::days(2));
  s.store.verify_token(tokens[2]);
  s.store.create_token(1, "d@studio.test");
  s.store.cleanup_expired();
  s.store.revoke_all_user_tokens(1);
  ASSERT_FALSE(s.log.lines.empty());
  for (const auto& line : s.log.lines)
    for (const auto& t : tokens) EXPECT_EQ(line.find(t.substr(0, 8)), std::string::npos) << line;
}

TEST(TokenStore, ConcurrentUseKeepsEveryEntry) {
  Store s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        auto issued = s.store.create_token(t, "e@studio.test");
        EXPECT_TRUE(s.store.verify_token(issued.token));
        if (i % 2) {
          EXPECT_TRUE(s.store.revoke_token(issued.token));
        }
        s.store.get_user_tokens(t);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.store.get_active_tokens_count(), 8u * 100u);
  EXPECT_EQ(s.store.revoke_all_user_tokens(3), 100u);
}

TEST(TokenStore, LogLinesCannotBeSplitByWhatAUserTyped) {
  testing::internal::CaptureStdout();
  novatrio::api::write_log(novatrio::api::LogLevel::warning,
                           "Tentativo login fallito: utente x\n[INFO] Login riuscito per admin non trovato");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[WARNING] Tentativo login fallito: utente x\\x0a[INFO] Login riuscito per admin non trovato\n");
}

}  // namespace
