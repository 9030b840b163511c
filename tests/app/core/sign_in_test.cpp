// Sign-in as an attacker tries it: guessing, other sites' forms, old and
// stolen sessions, passwords the hash cannot hold, and the guard's order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "platform/http/form.h"
#include "platform/util/crypto.h"
#include "platform/util/rate_limit.h"
#include "platform/web/session_cookie.h"

using apptest::AppFixture;
using novatrio::Utente;
using novatrio::utenti_table;
using platform::Json;

namespace {

Utente add_user(AppFixture& f, const std::string& email, const std::string& password, bool admin = false) {
  auto db = f.db();
  Utente u;
  u.email = email;
  u.password_hash = novatrio::hash_password(password);
  u.is_admin = admin;
  utenti_table().insert(db, u);
  db.commit();
  return u;
}

std::int64_t count(AppFixture& f, const std::string& table) {
  auto db = f.db();
  return db.scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
}

std::string own_origin(AppFixture& f) { return "http://127.0.0.1:" + std::to_string(f.server->port()); }

}  // namespace

TEST(SignInGuard, AnonymousRequestsMeetTheGuardBeforeAnythingElse) {
  AppFixture f;
  struct Case {
    const char* target;
    testkit::Fields form;
  } cases[] = {
      {"/pratiche/new", {{"numero", "abc"}}},
      {"/pratiche/1/clienti/add", {}},
      {"/pratiche/1/clienti/2/prof/add", {{"professionista_id", "x"}}},
      {"/persone/999/docs/upload", {}},
  };
  for (const auto& k : cases) {
    auto r = f.client().post_form(k.target, k.form);
    EXPECT_EQ(r.status, 303) << k.target;
    EXPECT_EQ(r.header("location"), "/login") << k.target;
  }
}

TEST(SignInGuard, StateChangingRequestsFromAnotherSiteAreRefused) {
  AppFixture f;
  auto c = f.signed_in();
  const std::string other = "http://127.0.0.1:" + std::to_string(f.server->port() + 1);
  struct Case {
    testkit::Fields headers;
    int status;
  } cases[] = {
      {{{"Origin", other}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Referer", other + "/attacco.html"}}, 403},
      {{{"Origin", "http://localhost:" + std::to_string(f.server->port())}}, 403},
      {{{"Origin", own_origin(f)}}, 303},
      {{{"Referer", own_origin(f) + "/persone/new"}}, 303},
      {{}, 303},
  };
  std::int64_t created = 0;
  for (const auto& k : cases) {
    auto body = platform::http::urlencode({{"cognome", "Rossi"}});
    auto r = c.request("POST", "/persone/new", body, "application/x-www-form-urlencoded", k.headers);
    EXPECT_EQ(r.status, k.status) << (k.headers.empty() ? "" : k.headers[0].second);
    if (k.status == 303) ++created;
  }
  EXPECT_EQ(count(f, "persone"), created);
  // Reading is never refused, whatever page linked here.
  EXPECT_EQ(c.get("/persone", {{"Referer", other}}).status, 200);

  // Login CSRF: another site's form cannot switch this browser to its account.
  auto anon = f.client();
  anon.get("/login");
  auto body = platform::http::urlencode({{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}});
  auto r = anon.request("POST", "/login", body, "application/x-www-form-urlencoded", {{"Origin", other}});
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(anon.cookie("session"));
}

TEST(SignInThrottle, RepeatedFailuresAreSlowedDownUntilTheWindowPasses) {
  AppFixture f;
  auto c = f.client();
  c.get("/login");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(c.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", "sbagliata"}}).status, 400);
  // Now even the right password waits: no password is checked at all.
  auto r = c.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}});
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("Troppi tentativi di accesso. Riprova tra qualche minuto."), std::string::npos);
  EXPECT_FALSE(c.cookie("session"));
  // The window passing is the limiter's business (below); here it is cleared.
  f.app->throttles.login_by_client.clear("127.0.0.1");
  EXPECT_EQ(c.get("/login").status, 200);
  EXPECT_EQ(c.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}}).status,
            429);  // the address is still counted
  f.app->throttles.login_by_email.clear(apptest::kAdminEmail);
  EXPECT_NO_THROW(f.signed_in());
}

// Guesses sent all at once: each is counted before its password is checked,
// so no more than the limit reach bcrypt, on either door.
TEST(SignInThrottle, ParallelGuessesCheckNoMorePasswordsThanTheLimit) {
  struct Door {
    const char* name;
    int refused;  // the answer to a wrong password
    std::function<testkit::Reply(testkit::Client&, const std::string&)> send;
  } doors[] = {
      {"web", 400,
       [](testkit::Client& c, const std::string& pw) {
         return c.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", pw}});
       }},
      {"api", 401,
       [](testkit::Client& c, const std::string& pw) {
         return c.post_json("/api/auth/login", {{"email", apptest::kAdminEmail}, {"password", pw}});
       }},
  };
  for (const auto& door : doors) {
    SCOPED_TRACE(door.name);
    AppFixture f;
    f.client().get("/login");
    novatrio::set_password_cost(10);  // each check takes long enough for the others to pile up
    const std::uint64_t checks_before = novatrio::password_checks();
    std::atomic<bool> go{false};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i)
      threads.emplace_back([&, i] {
        auto c = f.client();
        while (!go) std::this_thread::yield();
        int status = door.send(c, "sbagliata-" + std::to_string(i)).status;
        std::lock_guard lock(mutex);
        ++statuses[status];
      });
    go = true;
    for (auto& t : threads) t.join();
    const std::uint64_t checked = novatrio::password_checks() - checks_before;
    novatrio::set_password_cost(4);
    EXPECT_LE(checked, 10u);
    EXPECT_EQ(statuses[door.refused], static_cast<int>(checked));
    EXPECT_EQ(statuses[429], 200 - static_cast<int>(checked));
    auto late = f.client();
    EXPECT_EQ(door.send(late, apptest::kAdminPassword).status, 429);
  }
}

// A success counts for nothing against the client: an office behind one
// address signs in all day.
TEST(SignInThrottle, SuccessesDoNotUseUpTheClientsAttempts) {
  AppFixture f;
  f.client().get("/login");
  for (int i = 0; i < 15; ++i) EXPECT_NO_THROW(f.signed_in()) << i;
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(f.client().post_form("/login", {{"email", "altro@studio.test"}, {"password", "x"}}).status, 400);
  EXPECT_NO_THROW(f.signed_in());
  EXPECT_EQ(f.client().post_form("/login", {{"email", "altro@studio.test"}, {"password", "x"}}).status, 400);
  EXPECT_EQ(f.client().post_form("/login", {{"email", apptest::kAdminEmail}, {"password", "x"}}).status, 429);
}

TEST(RateLimiter, CountsWithinTheWindowAndStaysBounded) {
  using namespace std::chrono;
  platform::util::RateLimiter limiter(3, seconds(900), 4);
  auto t0 = platform::util::RateLimiter::Clock::time_point{} + hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.blocked("a", t0 + seconds(i)));
  for (int i = 0; i < 3; ++i) limiter.record("a", t0 + seconds(i));
  EXPECT_TRUE(limiter.blocked("a", t0 + seconds(899)));
  EXPECT_FALSE(limiter.blocked("a", t0 + seconds(900)));  // the first event left the window
  EXPECT_TRUE(limiter.try_acquire("b", t0));
  EXPECT_FALSE(limiter.try_acquire("c", t0) && limiter.try_acquire("c", t0) && limiter.try_acquire("c", t0) &&
               limiter.try_acquire("c", t0));
  limiter.clear("c");
  EXPECT_FALSE(limiter.blocked("c", t0));
  // A flood of fresh keys forgets the quietest ones instead of growing.
  for (int i = 0; i < 3; ++i) limiter.record("z", t0 + seconds(10));
  for (int i = 0; i < 100; ++i) limiter.record("k" + std::to_string(i), t0 + seconds(20));
  EXPECT_FALSE(limiter.blocked("z", t0 + seconds(30)));
}

TEST(SignInTiming, AnUnknownAddressCostsWhatAKnownOneDoes) {
  AppFixture f;
  novatrio::set_password_cost(9);
  add_user(f, "noto@studio.test", "Password-1");
  auto c = f.client();
  auto median_ms = [&](const std::string& email) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      c.post_form("/login", {{"email", email}, {"password", "sbagliata"}});
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      f.app->throttles.login_by_client.clear("127.0.0.1");
      f.app->throttles.login_by_email.clear(email);
    }
    std::sort(t.begin(), t.end());
    return t[2];
  };
  double known = median_ms("noto@studio.test"), unknown = median_ms("ignoto@studio.test");
  novatrio::set_password_cost(4);
  EXPECT_GT(unknown, known / 3) << "known " << known << " ms, unknown " << unknown << " ms";
}

TEST(Sessions, APasswordChangeEndsTheOtherSessionsOfThatUser) {
  AppFixture f;
  f.client().get("/login");
  Utente u = add_user(f, "mario@studio.test", "Vecchia-1");
  auto laptop = f.signed_in("mario@studio.test", "Vecchia-1");
  auto phone = f.signed_in("mario@studio.test", "Vecchia-1");
  auto admin = f.signed_in();
  std::string edit = "/utenti/" + std::to_string(u.id) + "/edit";
  auto r = laptop.post_form(edit, {{"email", "mario@studio.test"}, {"password", "Nuova-2"}});
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(laptop.get("/ui").status, 200);  // the session that changed it goes on
  EXPECT_EQ(phone.get("/ui").header("location"), "/login");
  EXPECT_EQ(admin.get("/ui").status, 200);  // other users are untouched

  // An administrator resetting the password signs the user out everywhere.
  r = admin.post_form(edit, {{"email", "mario@studio.test"}, {"password", "Terza-3"}});
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(laptop.get("/ui").header("location"), "/login");
  EXPECT_NO_THROW(f.signed_in("mario@studio.test", "Terza-3"));
}

TEST(Sessions, EndFourteenDaysAfterSignInHoweverMuchTheyAreUsed) {
  AppFixture f;
  auto c = f.signed_in();
  platform::web::SessionSigner signer(apptest::kSessionKey);
  auto data = signer.decode(*c.cookie("session"), std::time(nullptr));
  ASSERT_TRUE(data);
  const std::int64_t day = 24 * 3600;
  struct Case {
    std::int64_t signed_in_ago;
    int status;
  } cases[] = {{13 * day, 200}, {14 * day - 60, 200}, {14 * day + 1, 303}, {-day, 303}};
  for (const auto& k : cases) {
    Json session = *data;
    session["login_at"] = static_cast<std::int64_t>(std::time(nullptr)) - k.signed_in_ago;
    auto tab = f.client();
    // A cookie re-issued just now: only the sign-in time counts.
    tab.set_cookie("session", signer.encode(session, std::time(nullptr)));
    EXPECT_EQ(tab.get("/ui").status, k.status) << k.signed_in_ago;
  }
  Json session = *data;
  session.erase("login_at");
  auto tab = f.client();
  tab.set_cookie("session", signer.encode(session, std::time(nullptr)));
  EXPECT_EQ(tab.get("/ui").status, 303);
}

TEST(Passwords, OnlyWhatTheHashCanHoldIsAccepted) {
  AppFixture f;
  auto admin = f.signed_in();
  Utente u = add_user(f, "anna@studio.test", "abc");
  std::string edit = "/utenti/" + std::to_string(u.id) + "/edit";
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {std::string(72, 'a'), true},
      {std::string(73, 'a'), false},
      {std::string(600, 'x'), false},
      {std::string("abc\0def", 7), false},
      {"riga\nnuova", false},
      {"àèìòù-€", true},
  };
  for (const auto& k : cases) {
    auto r = admin.post_form(edit, {{"email", "anna@studio.test"}, {"password", k.password}});
    EXPECT_EQ(r.status, k.accepted ? 303 : 400) << k.password.size();
    if (!k.accepted) {
      bool said = r.body.find("caratteri di controllo") != std::string::npos ||
                  r.body.find("troppo lunga") != std::string::npos;
      EXPECT_TRUE(said) << k.password.size();
    }
  }
  // A stored "abc" is not matched by "abc" followed by a NUL and more.
  {
    auto db = f.db();
    db.exec("UPDATE utenti SET password_hash = ? WHERE id = ?", novatrio::hash_password("abc"), u.id);
    db.commit();
  }
  auto c = f.client();
  EXPECT_EQ(c.post_form("/login", {{"email", "anna@studio.test"}, {"password", std::string("abc\0def", 7)}}).status,
            400);
  EXPECT_EQ(c.post_form("/login", {{"email", "anna@studio.test"}, {"password", "abc"}}).status, 303);
}

TEST(Passwords, AddressesWithLineBreaksAreRefusedOnTheUsersForm) {
  AppFixture f;
  auto admin = f.signed_in();
  auto r = admin.post_form("/utenti/new", {{"email", "vittima@x.it>\r\nDATA"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("contiene caratteri non ammessi"), std::string::npos);
  EXPECT_EQ(count(f, "utenti"), 1);
}
