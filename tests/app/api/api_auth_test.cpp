// Sign-in to the REST interface over HTTP: the bearer guard's refusals, the
// /api/auth routes, throttling shared with the web sign-in, expiry on the
// store's clock.
#include <gtest/gtest.h>

#include <functional>

#include "api_support.h"
#include "app/api/api_auth.h"
#include "app/core/auth.h"
#include "platform/util/crypto.h"

namespace {

using apitest::ApiFixture;
using apitest::bearer;
using platform::Json;

// Lists an object's keys in iteration order. The expected lists below are not alphabetical, so
// comparing against them pins the order of the reply's fields as well as their names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ApiAuth, TheGuardRefusesEachHeaderFormWithItsText) {
  ApiFixture f;
  std::string token = f.token();
  // This token has to be issued while the account is still active, since a disabled account is
  // refused at sign-in.
  std::int64_t gone = f.add_user("via@studio.test", "Password-9");
  std::string gone_token = f.token("via@studio.test", "Password-9");
  {
    auto s = f.db();
    // Only the flag changes here, behind the application's back, so the token is still known and
    // the guard answers "Utente non trovato". Deactivating through the edit form, tested further
    // down, ends in "Token invalido o scaduto" instead.
    s.exec("UPDATE utenti SET is_active = 0 WHERE id = ?", gone);
    s.commit();
  }
  // The scheme matches in any letter case and a run of blanks may separate it from the token, so
  // "bEaReR \t " plus the token passes, while a third word is refused. The challenge goes with a
  // missing, malformed or unknown token, not with a known token whose user is inactive.
  struct Case {
    std::optional<std::string> header;
    int status;
    const char* detail;  // "" for the success
    bool challenge;
  } cases[] = {
      {std::nullopt, 401, "Token di autenticazione mancante", true},
      {"Bearer", 401, "Formato Authorization header invalido (usa: Bearer <token>)", true},
      {"Bearer " + token + " extra", 401, "Formato Authorization header invalido (usa: Bearer <token>)", true},
      {"Basic " + token, 401, "Formato Authorization header invalido (usa: Bearer <token>)", true},
      {"Bearer nontoken", 401, "Token invalido o scaduto", true},
      {"Bearer " + gone_token, 401, "Utente non trovato", false},
      {"Bearer " + token, 200, "", false},
      {"BEARER " + token, 200, "", false},
      {"bEaReR \t " + token, 200, "", false},
  };
  for (const auto& k : cases) {
    testkit::Fields h;
    // With nullopt no Authorization header is sent at all, which is a different case from a header
    // with a bad value.
    if (k.header) h.push_back({"Authorization", *k.header});
    auto r = f.client().get("/api/auth/verify", h);
    SCOPED_TRACE(k.header.value_or("(none)"));
    EXPECT_EQ(r.status, k.status);
    if (*k.detail) {
      EXPECT_EQ(r.json()["detail"], k.detail);
    }
    // Compares presence in both directions, so a challenge on a success or on the inactive user's
    // 401 fails too.
    EXPECT_EQ(r.header("www-authenticate").has_value(), k.challenge);
    if (k.challenge) {
      EXPECT_EQ(*r.header("www-authenticate"), "Bearer");
    }
  }
}

TEST(ApiAuth, SignInAnswersTheTokenAndTheUser) {
  ApiFixture f;
  auto r = f.login();
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"token", "user", "expires_at", "message"}));
  EXPECT_EQ(keys(j["user"]), (std::vector<std::string>{"id", "email", "nome", "cognome", "ruolo"}));
  EXPECT_EQ(j["user"]["email"], apptest::kAdminEmail);
  // The fixture's clock makes this a fixed string: 30 days earlier is 2025-03-10T09:00:00, and 30
  // days is the lifetime the expiry test measures.
  EXPECT_EQ(j["expires_at"], "2025-04-09T09:00:00");
  EXPECT_EQ(j["message"], "Login effettuato con successo");
  EXPECT_EQ(j["token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(f.log->contains(std::string("INFO Login riuscito per ") + apptest::kAdminEmail));

  auto v = f.client().get("/api/auth/verify", bearer(j["token"]));
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.json()["valid"], true);
  // Unlike the sign-in reply, this user object carries no "ruolo".
  EXPECT_EQ(keys(v.json()["user"]), (std::vector<std::string>{"id", "email", "nome", "cognome"}));
}

// A wrong password, an unknown address and a disabled account get one identical reply, so a caller
// cannot learn which addresses exist. Only the log tells them apart, and even there a disabled
// account reads as not found.
TEST(ApiAuth, RefusedSignInsLookAlikeAndBadBodiesAre422) {
  ApiFixture f;
  f.add_user("spento@studio.test", "Password-9");
  {
    auto s = f.db();
    s.exec("UPDATE utenti SET is_active = 0 WHERE email = 'spento@studio.test'");
    s.commit();
  }
  // The four 401 rows stay below the ten failures after which sign-in answers 429. Adding many
  // more refused rows to this one fixture would change the expected status.
  struct Case {
    Json body;
    int status;
    const char* log;
  } cases[] = {
      {{{"email", apptest::kAdminEmail}, {"password", "sbagliata"}}, 401, "Tentativo login fallito: password errata per "},
      {{{"email", "nessuno@studio.test"}, {"password", "x"}}, 401, "Tentativo login fallito: utente nessuno@studio.test non trovato"},
      {{{"email", "spento@studio.test"}, {"password", "Password-9"}}, 401, "Tentativo login fallito: utente spento@studio.test non trovato"},
      {{{"email", std::string(apptest::kAdminEmail) + " "}, {"password", apptest::kAdminPassword}},
       401,
       "Tentativo login fallito: utente admin@studio.test  non trovato"},  // the address as sent, exactly
      {{{"email", apptest::kAdminEmail}}, 422, nullptr},
      {{{"email", 12}, {"password", "x"}}, 422, nullptr},
      {Json::array({"a"}), 422, nullptr},
  };
  for (const auto& k : cases) {
    auto r = f.client().post_json("/api/auth/login", k.body);
    SCOPED_TRACE(k.body.dump());
    EXPECT_EQ(r.status, k.status);
    if (k.status == 401) {
      EXPECT_EQ(r.json()["detail"], "Email o password non corretti");
      // The 422 rows hold a null log pointer, so this concatenation must stay inside the 401
      // branch.
      EXPECT_TRUE(f.log->contains(std::string("WARNING ") + k.log));
    } else {
      // A validation error carries a list in "detail", where a refused sign-in carries a plain
      // string.
      EXPECT_TRUE(r.json()["detail"].is_array());
    }
  }
  // Sent as raw text because post_json takes a Json value and could not produce a malformed body.
  auto garbage = f.client().request("POST", "/api/auth/login", "{non json", "application/json");
  EXPECT_EQ(garbage.status, 422);
  EXPECT_EQ(f.app->state<novatrio::api::TokenStore>()->get_active_tokens_count(), 0u);
}

// Ten wrong passwords are each answered 401, and the eleventh attempt gets 429 whatever its
// password.
TEST(ApiAuth, GuessingIsThrottledWithTheWebSignInsCounters) {
  ApiFixture f;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(f.client().post_json("/api/auth/login", {{"email", apptest::kAdminEmail}, {"password", "no"}}).status, 401);
  auto r = f.login();  // the right password, too late
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["detail"], "Troppi tentativi di accesso. Riprova tra qualche minuto.");
  auto web = f.client();
  web.get("/login");
  // The credentials are right and nothing has failed on the web form in this test, so a 429 here
  // can only come from the failures counted through the API.
  EXPECT_EQ(web.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}}).status, 429)
      << "the web sign-in counts the same failures";
}

TEST(ApiAuth, TwoSignInsGiveTwoTokensThatLogoutAllEnds) {
  ApiFixture f;
  // The two are issued left to right, so t1 is the older. The check on index 1 below relies on the
  // list keeping that order.
  std::string t1 = f.token(), t2 = f.token();
  EXPECT_NE(t1, t2);
  auto list = f.client().get("/api/auth/tokens", bearer(t1));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(keys(list.json()), (std::vector<std::string>{"tokens", "count"}));
  EXPECT_EQ(list.json()["count"], 2);
  EXPECT_EQ(list.json()["tokens"][1]["token"], t2.substr(0, 10) + "...");
  // Ten characters of a token may be shown, so finding eleven would mean the list gives away more
  // than the masked prefix.
  EXPECT_EQ(list.body.find(t1.substr(0, 11)), std::string::npos);

  auto all = f.client().request("POST", "/api/auth/logout-all", {}, {}, bearer(t1));
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.json()["message"], "Logout effettuato da tutti i dispositivi");
  // The count includes the token that made the request, which is why t1 is refused as well in the
  // loop below.
  EXPECT_EQ(all.json()["tokens_revoked"], 2);
  for (const auto& t : {t1, t2}) EXPECT_EQ(f.client().get("/api/auth/verify", bearer(t)).status, 401);
}

TEST(ApiAuth, SignOutTakesAnyTokenButNeedsTheHeader) {
  ApiFixture f;
  std::string token = f.token();
  // The rows share one fixture and run in order: the fourth revokes the token, and the fifth sends
  // the same header to get the other message. Sign-out demands a well-formed header but not a live
  // token, so an unknown one still gets 200.
  struct Case {
    std::optional<std::string> header;
    int status;
    const char* text;
  } cases[] = {
      {std::nullopt, 401, "Token mancante"},
      {"Bearer", 401, "Formato Authorization header invalido"},
      {"Token " + token, 401, "Formato Authorization header invalido"},
      {"Bearer " + token, 200, "Logout effettuato con successo"},
      {"Bearer " + token, 200, "Token già revocato o inesistente"},
      {"bearer sconosciuto", 200, "Token già revocato o inesistente"},
  };
  for (const auto& k : cases) {
    testkit::Fields h;
    if (k.header) h.push_back({"Authorization", *k.header});
    auto r = f.client().request("POST", "/api/auth/logout", {}, {}, h);
    EXPECT_EQ(r.status, k.status) << k.header.value_or("(none)");
    EXPECT_EQ(r.json()[k.status == 200 ? "message" : "detail"], k.text);
  }
}

TEST(ApiAuth, ATokenOneSecondPastItsExpiryIsRefusedAndGone) {
  ApiFixture f;
  std::string token = f.token();
  f.clock->advance(std::chrono::days(30));
  // The limit is inclusive: at exactly 30 days the token still works. This use does not extend it
  // either, because one second later it is refused.
  EXPECT_EQ(f.client().get("/api/auth/verify", bearer(token)).status, 200);
  f.clock->advance(std::chrono::seconds(1));
  auto r = f.client().get("/api/v1/persone", bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["detail"], "Token invalido o scaduto");
  // The stats test shows that this count includes expired tokens nobody has used since, so zero
  // means the refused request really removed the entry.
  EXPECT_EQ(f.app->state<novatrio::api::TokenStore>()->get_active_tokens_count(), 0u);
  auto out = f.client().request("POST", "/api/auth/logout", {}, {}, bearer(token));
  EXPECT_EQ(out.json()["message"], "Token già revocato o inesistente");
}

TEST(ApiAuth, StatsAreForAdministratorsAndCleanUpOnlyThen) {
  ApiFixture f;
  f.add_user("collega@studio.test", "Password-9");
  std::string user_token = f.token("collega@studio.test", "Password-9");
  // Made directly in the store to get a lifetime of one day. After the two-day jump it is the only
  // expired token, as the colleague's still has 28 days left.
  f.app->state<novatrio::api::TokenStore>()->create_token(1, apptest::kAdminEmail, 1);  // expires tomorrow
  f.clock->advance(std::chrono::days(2));
  std::string admin_token = f.token();

  auto refused = f.client().get("/api/auth/stats", bearer(user_token));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["detail"], "Accesso non autorizzato.");
  // The three are the colleague's, the expired one and the administrator's. Signing in after the
  // clock moved has not cleaned up either.
  EXPECT_EQ(f.app->state<novatrio::api::TokenStore>()->get_active_tokens_count(), 3u) << "a refused request removes nothing";

  auto stats = f.client().get("/api/auth/stats", bearer(admin_token));
  ASSERT_EQ(stats.status, 200);
  // The expired token is removed before the count is taken, so 3 becomes 2 active and 1 cleaned.
  EXPECT_EQ(stats.json(), (Json{{"active_tokens", 2}, {"expired_cleaned", 1}}));
}

TEST(ApiAuth, EveryStoredPasswordFormOfTheWebSignInWorks) {
  ApiFixture f;
  novatrio::Utente legacy;
  legacy.email = "vecchio@studio.test";
  legacy.is_active = true;
  // The older stored form is a bare SHA-256 in hex. The row goes straight into the table so that
  // the hash is kept as written here.
  legacy.password_hash = platform::util::sha256_hex("Segreta-1");
  {
    auto s = f.db();
    novatrio::utenti_table().insert(s, legacy);
    s.commit();
  }
  EXPECT_EQ(f.login("vecchio@studio.test", "Segreta-1").status, 200);
  EXPECT_EQ(f.login("vecchio@studio.test", "Segreta-2").status, 401);

  auto s = f.db();
  // No commit follows in the test, yet the sign-in below must find the user: the function itself
  // is relied on to make the row visible to other requests.
  novatrio::Utente made = novatrio::api::create_user_with_password(s, "nuovo@studio.test", "Nuova-Password-3", "Lia",
                                                                   "Neri", "utente", f.log->sink());
  EXPECT_GT(made.id, 0);
  EXPECT_TRUE(f.log->contains("INFO Utente creato: nuovo@studio.test"));
  auto r = f.login("nuovo@studio.test", "Nuova-Password-3");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user"]["ruolo"], "utente");
  EXPECT_EQ(r.json()["user"]["nome"], "Lia");
}

// A token lasts no longer than its user's access: a new password (however it
// was set), a deactivation, another user given the id, a restore.
TEST(ApiAuth, ATokenEndsWithTheAccessItWasIssuedFor) {
  struct Case {
    const char* what;
    std::function<void(ApiFixture&, std::int64_t)> act;
    bool ends_every_token;
  } cases[] = {
      {"an administrator sets a new password",
       [](ApiFixture& f, std::int64_t id) {
         auto admin = f.signed_in();
         auto r = admin.post_form("/utenti/" + std::to_string(id) + "/edit",
                                  {{"email", "mario@studio.test"}, {"password", "Nuova-Parola-2"}});
         ASSERT_EQ(r.status, 303);
       },
       false},
      {"the user changes their own password",
       [](ApiFixture& f, std::int64_t id) {
         // Signing in with the old password has to come before the change, and it must match the
         // one given to add_user in the loop.
         auto own = f.signed_in("mario@studio.test", "Parola-1");
         auto r = own.post_form("/utenti/" + std::to_string(id) + "/edit",
                                {{"email", "mario@studio.test"}, {"password", "Nuova-Parola-2"}});
         ASSERT_EQ(r.status, 303);
       },
       false},
      {"an administrator deactivates the user",
       [](ApiFixture& f, std::int64_t id) {
         auto admin = f.signed_in();
         auto r = admin.post_form("/utenti/" + std::to_string(id) + "/edit",
                                  {{"email", "mario@studio.test"}, {"is_active", "0"}});
         ASSERT_EQ(r.status, 303);
       },
       false},
      {"the password hash changes in the database",
       [](ApiFixture& f, std::int64_t id) {
         auto s = f.db();
         // No route runs here, so nothing can revoke the token at the moment of the change. It has
         // to be caught when it is next used, against the stored hash.
         s.exec("UPDATE utenti SET password_hash = ? WHERE id = ?", novatrio::hash_password("Altra-3"), id);
         s.commit();
       },
       false},
      {"the id now belongs to another user",
       [](ApiFixture& f, std::int64_t id) {
         auto s = f.db();
         // The id exists again and is active after the commit, so looking the user up by id would
         // succeed. The token must be tied to more than the id.
         s.exec("DELETE FROM utenti WHERE id = ?", id);
         s.exec("INSERT INTO utenti (id, email, password_hash, is_active) VALUES (?, 'nuovo@studio.test', ?, 1)", id,
                novatrio::hash_password("Nuovo-4"));
         s.commit();
       },
       false},
      {"a restore completed",
       [](ApiFixture& f, std::int64_t) {
         // Runs the registered hooks without a real restore. The users are unchanged, so it is the
         // hooks that must end the tokens, the administrator's included.
         for (const auto& hook : f.app->restore_completed_hooks) hook();
       },
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ApiFixture f;
    std::int64_t id = f.add_user("mario@studio.test", "Parola-1");
    std::string token = f.token("mario@studio.test", "Parola-1");
    // The control: this token must survive every case except the restore, showing that the others
    // end only one user's access.
    std::string admin_token = f.token();
    ASSERT_EQ(f.client().get("/api/auth/verify", bearer(token)).status, 200);
    k.act(f, id);
    // This request must precede the count below, because a change made directly in the database
    // can only be noticed when the token is used.
    auto r = f.client().get("/api/v1/persone", bearer(token));
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("\"Token invalido o scaduto\""), std::string::npos) << r.body.substr(0, 200);
    EXPECT_EQ(f.client().get("/api/auth/verify", bearer(admin_token)).status, k.ends_every_token ? 401 : 200);
    EXPECT_EQ(f.app->state<novatrio::api::TokenStore>()->get_active_tokens_count(), k.ends_every_token ? 0u : 1u);
  }
}

// Browsers send cookies by themselves but not a bearer header, so the two halves belong together:
// a foreign Origin passes with a token, and a session cookie gets 401. Accepting the cookie here
// would open these routes to cross-site posts.
TEST(ApiAuth, TokenRoutesIgnoreTheOriginCheckAndCookiesAreNoToken) {
  ApiFixture f;
  std::string token = f.token();
  auto foreign = f.client().request("POST", "/api/v1/persone", Json{{"cognome", "Esterni"}}.dump(), "application/json",
                                    {{"Authorization", "Bearer " + token}, {"Origin", "http://altro.example"}});
  EXPECT_EQ(foreign.status, 201) << foreign.body;
  auto browser = f.signed_in();  // a session cookie alone opens nothing here
  EXPECT_EQ(browser.get("/api/v1/persone").status, 401);
}

}  // namespace
