// Sign-in, the session guard and the users pages, through the real server.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/chat/models_chat.h"
#include "app/core/registry.h"
#include "app_fixture.h"
#include "platform/util/crypto.h"
#include "platform/web/session_cookie.h"

using apptest::AppFixture;
using novatrio::Utente;
using novatrio::utenti_table;

namespace {

// These tests drive the running application over HTTP and then check the stored rows through a
// separate database handle. Each test builds its own AppFixture, so users never carry over from
// one test to the next. Most begin with a visit to /login or with signed_in(), because the first
// sign-in page is what creates the initial administrator. Rows written directly must be committed
// before the next request can see them. Redirect targets matter as much as status codes here: 303
// is the answer both to a successful save and to a refused visitor.
std::int64_t count_users(AppFixture& f) {
  auto db = f.db();
  return db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti");
}

// Reads the row afresh on each call, so a test sees what the server last committed and not a copy
// it already holds. An unknown address throws, which fails the test at once instead of letting it
// read fields of an empty result.
Utente user_by_email(AppFixture& f, const std::string& email) {
  auto db = f.db();
  auto rows = utenti_table().select(db, "WHERE email = ?", email);
  if (rows.empty()) throw std::runtime_error("no user " + email);
  return rows.front();
}

// Writes straight to the table, so none of the form's trimming, duplicate check or password rules
// apply. The returned user carries the id of the new row, which callers put into edit paths and
// SQL. The name Mario is relied on by the test that checks a refused edit changed nothing.
Utente add_user(AppFixture& f, const std::string& email, const std::string& password, bool admin = false,
                bool active = true) {
  auto db = f.db();
  Utente u;
  u.email = email;
  u.password_hash = novatrio::hash_password(password);
  u.is_admin = admin;
  u.is_active = active;
  u.nome = "Mario";
  u.cognome = "Rossi";
  utenti_table().insert(db, u);
  // Without the commit, the requests that follow would not find this user.
  db.commit();
  return u;
}

// Returns the command's standard output without its final line breaks, since a hash with a newline
// at the end would not verify. The exit status is ignored: a tool that isn't installed simply
// gives text without the expected prefix, and the caller tests for that.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(Home, RootRedirectsAndGuardSendsToLogin) {
  AppFixture f;
  auto c = f.client();
  // The root redirects without asking for a session; it is /ui that turns the visitor away to the
  // sign-in page.
  auto root = c.get("/");
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.header("location"), "/ui");
  for (const char* path : {"/ui"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("location"), "/login");
  }
  // The guard covers POST as well, and answers with the same 303 a page gives.
  EXPECT_EQ(c.post_form("/api/open-work-dir", {}).status, 303);
}

TEST(Login, FirstVisitCreatesOneAdministrator) {
  AppFixture f;
  // Starting the application creates nobody; the count changes only once the sign-in page is
  // requested.
  EXPECT_EQ(count_users(f), 0);
  auto c = f.client();
  EXPECT_EQ(c.get("/login").status, 200);
  // The second visit finds an administrator already there and must not add another, hence the
  // count of 1 below.
  EXPECT_EQ(c.get("/login").status, 200);
  ASSERT_EQ(count_users(f), 1);
  Utente admin = user_by_email(f, apptest::kAdminEmail);
  EXPECT_TRUE(admin.is_admin);
  EXPECT_TRUE(admin.is_active);
  EXPECT_EQ(admin.nome, "Amministratore");
  EXPECT_EQ(admin.cognome, "Novatrio");
  EXPECT_EQ(admin.ruolo, "titolare");
  // The first four characters of a bcrypt hash name its variant, so this shows the initial
  // password is stored hashed and not as text.
  EXPECT_EQ(admin.password_hash->substr(0, 4), "$2b$");
  // Signed in, the sign-in page sends home.
  auto s = f.signed_in();
  auto again = s.get("/login");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("location"), "/ui");
}

TEST(Login, CredentialsRules) {
  AppFixture f;
  f.client().get("/login");
  add_user(f, "Anna.Verdi@studio.test", "parola-1");
  add_user(f, "spento@studio.test", "parola-2", false, false);
  // The e-mail is trimmed but compared exactly, so the padded address signs in while the
  // lower-case one is refused. The password is not trimmed: " parola-1" with its leading space
  // fails.
  struct Case {
    std::string email, password;
    int status;
  } cases[] = {
      {"  Anna.Verdi@studio.test  ", "parola-1", 303},
      {"anna.verdi@studio.test", "parola-1", 400},  // case matters
      {"Anna.Verdi@studio.test", "parola-x", 400},
      {"Anna.Verdi@studio.test", " parola-1", 400},  // the password is taken as sent
      {"spento@studio.test", "parola-2", 400},
      {"", "", 400},
  };
  for (const auto& k : cases) {
    // A new client for each case, so that a session gained by an earlier success can't influence
    // the next attempt.
    auto c = f.client();
    auto r = c.post_form("/login", {{"email", k.email}, {"password", k.password}});
    EXPECT_EQ(r.status, k.status) << k.email;
    if (k.status == 400) {
      // A wrong password, an unknown address and an inactive account all give the same message, so
      // the reply doesn't reveal which one it was.
      EXPECT_NE(r.body.find("Credenziali non valide o utente non attivo."), std::string::npos);
    } else {
      EXPECT_EQ(r.header("location"), "/ui");
      // A redirect alone would not prove a sign-in; this checks that the cookie just received
      // really opens a guarded page.
      EXPECT_EQ(c.get("/ui").status, 200);
    }
  }
}

TEST(Passwords, ForeignBcryptAndLegacyShaForms) {
  // 4 is the lowest cost bcrypt accepts, which keeps the hashing in this test quick.
  novatrio::set_password_cost(4);
  std::vector<std::pair<std::string, std::string>> stored = {
      {"sha256", platform::util::sha256_hex("segreta")},
      {"sha256-upper", [] {
         // The same digest in capitals: the comparison with a stored SHA-256 must not depend on
         // the case of its hex digits.
         std::string s = platform::util::sha256_hex("segreta");
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }()},
      {"ours", novatrio::hash_password("segreta")},
  };
  // A hash made by another bcrypt implementation, added only when the output starts like one, so
  // the test also runs on machines without the Python module.
  std::string py = run("/usr/bin/python3 -c \"import bcrypt; print(bcrypt.hashpw(b'segreta', bcrypt.gensalt(4)).decode())\" 2>/dev/null");
  if (py.rfind("$2b$", 0) == 0) stored.emplace_back("python-bcrypt", py);
  std::string ht = run("htpasswd -nbB -C 4 u segreta 2>/dev/null");
  // htpasswd prints user:hash. With the user "u", substr(2) drops "u:" and leaves the hash, which
  // begins with $2y$ instead of $2b$.
  if (ht.rfind("u:$2y$", 0) == 0) stored.emplace_back("htpasswd", ht.substr(2));
  // Three entries are built in and each foreign tool adds one, so fewer than five means at least
  // one tool gave nothing. That is reported but does not fail the test.
  if (stored.size() < 5) std::cerr << "python3-bcrypt or htpasswd missing: foreign hashes not checked\n";
  for (const auto& [label, hash] : stored) {
    EXPECT_TRUE(novatrio::verify_password("segreta", hash)) << label;
    EXPECT_FALSE(novatrio::verify_password("Segreta", hash)) << label;
  }
  // Values that are no known hash must be refused, not compared as text: a stored "segreta" does
  // not match the password "segreta". 63 letters are one short of a SHA-256 in hex, and 64 times
  // 'g' has the right length but no hex digits.
  for (const std::string& bad : std::vector<std::string>{"", "segreta", "$1$abc$xyz", std::string(63, 'a'), std::string(64, 'g')})
    EXPECT_FALSE(novatrio::verify_password("segreta", bad)) << bad;
  // A user with no stored hash can't sign in, not even with an empty password.
  EXPECT_FALSE(novatrio::verify_password("", std::nullopt));
}

TEST(Login, LegacyHashSignsInAndNewPasswordIsBcrypt) {
  AppFixture f;
  f.client().get("/login");
  {
    // Inserted by hand because add_user would hash the password with bcrypt, and this user needs
    // the old SHA-256 form.
    auto db = f.db();
    Utente u;
    u.email = "vecchio@studio.test";
    u.password_hash = platform::util::sha256_hex("storica");
    utenti_table().insert(db, u);
    db.commit();
  }
  auto c = f.signed_in("vecchio@studio.test", "storica");
  Utente u = user_by_email(f, "vecchio@studio.test");
  auto r = c.post_form("/utenti/" + std::to_string(u.id) + "/edit",
                       {{"email", "vecchio@studio.test"}, {"password", "nuova-parola"}});
  EXPECT_EQ(r.status, 303);
  // Users who are not administrators return to /ui after saving their own form; the users list is
  // closed to them.
  EXPECT_EQ(r.header("location"), "/ui");
  EXPECT_EQ(user_by_email(f, "vecchio@studio.test").password_hash->substr(0, 4), "$2b$");
  // signed_in throws when the sign-in is refused, so the bare call is itself the check that the
  // new password works.
  f.signed_in("vecchio@studio.test", "nuova-parola");
}

TEST(Guard, StaleOrMalformedSessionIsCleared) {
  AppFixture f;
  f.client().get("/login");
  Utente gone = add_user(f, "temporaneo@studio.test", "x");
  // Signs with the application's own key, so the cookies below pass the signature check and only
  // their content is put to the test.
  platform::web::SessionSigner signer(apptest::kSessionKey);
  // A user_id that is not a number, or that belongs to nobody, gets the cookie removed. An empty
  // user_id or an empty session just counts as signed out, and the cookie stays. All four end at
  // the sign-in page.
  struct Case {
    platform::Json session;
    bool cleared;
  } cases[] = {
      {{{"user_id", "abc"}}, true},
      {{{"user_id", 9999}}, true},
      {{{"user_id", ""}}, false},
      {platform::Json::object(), false},
  };
  for (const auto& k : cases) {
    auto c = f.client();
    c.set_cookie("session", signer.encode(k.session, std::time(nullptr)));
    auto r = c.get("/ui");
    EXPECT_EQ(r.status, 303) << k.session.dump();
    EXPECT_EQ(r.header("location"), "/login");
    EXPECT_EQ(!c.cookie("session").has_value(), k.cleared) << k.session.dump();
  }
  // A user deactivated after signing in loses the session at the next page.
  auto c = f.signed_in("temporaneo@studio.test", "x");
  {
    auto db = f.db();
    // Changed directly in the table, with no sign-out and no form involved: the guard has to look
    // the user up again on each request instead of relying on the cookie.
    db.exec("UPDATE utenti SET is_active = 0 WHERE id = ?", gone.id);
    db.commit();
  }
  EXPECT_EQ(c.get("/ui").status, 303);
  EXPECT_FALSE(c.cookie("session"));
  // Signing out works without a session too, and leads to the same page.
  EXPECT_EQ(c.get("/logout").header("location"), "/login");
}

TEST(Users, CreateAppliesFieldRules) {
  AppFixture f;
  auto c = f.signed_in();
  // One form that exercises several rules at once: text is trimmed, " mi " becomes "MI", the tax
  // code is put in capitals and an empty field is stored as null. No password is sent, so the
  // initial one is set.
  auto r = c.post_form("/utenti/new", {{"email", "  nuovo@studio.test "},
                                       {"nome", " Lucia "},
                                       {"cognome", "Bianchi"},
                                       {"provincia", " mi "},
                                       {"codice_fiscale", "bnclcu80a41f205x"},
                                       {"albo_provincia", "to"},
                                       {"cap", ""},
                                       {"is_admin", "0"},
                                       {"albo_data_iscrizione", "2020-12-31"}});
  ASSERT_EQ(r.status, 303) << r.body;
  // rfind with position 0 tests for a prefix, so a query string after /utenti is accepted.
  EXPECT_EQ(r.header("location").value_or("").rfind("/utenti", 0), 0u);
  Utente u = user_by_email(f, "nuovo@studio.test");
  EXPECT_EQ(u.nome, "Lucia");
  EXPECT_EQ(u.provincia, "MI");
  EXPECT_EQ(u.codice_fiscale, "BNCLCU80A41F205X");
  EXPECT_EQ(u.albo_provincia, "TO");
  // A field sent empty and a field not sent at all, as telefono here, both end up as null.
  EXPECT_FALSE(u.cap);
  EXPECT_FALSE(u.telefono);
  EXPECT_TRUE(u.is_admin);  // any non-empty value, "0" included
  EXPECT_TRUE(u.is_active);
  ASSERT_TRUE(u.albo_data_iscrizione);
  EXPECT_EQ(platform::util::to_iso(*u.albo_data_iscrizione), "2020-12-31");
  EXPECT_TRUE(novatrio::verify_password(apptest::kNewUserPassword, u.password_hash));

  // A date not in ISO form is dropped, not refused, and the user is still created. An empty
  // is_active does not make the new user inactive.
  ASSERT_EQ(c.post_form("/utenti/new", {{"email", "altro@studio.test"}, {"albo_data_iscrizione", "31/12/2020"},
                                        {"is_active", ""}})
                .status,
            303);
  Utente other = user_by_email(f, "altro@studio.test");
  EXPECT_FALSE(other.is_admin);
  EXPECT_TRUE(other.is_active);
  EXPECT_FALSE(other.albo_data_iscrizione);

  // The new user signs in with the office's initial password.
  f.signed_in("altro@studio.test", apptest::kNewUserPassword);

  // The messages are searched for in the rendered page, where the apostrophe appears escaped as
  // &#39;.
  struct Refusal {
    testkit::Fields form;
    std::string message;
  } refusals[] = {
      {{{"email", "   "}, {"nome", "Senza"}}, "L&#39;email è obbligatoria."},
      {{{"email", "nuovo@studio.test"}, {"nome", "Doppio"}}, "Esiste già un utente con questa email."},
  };
  for (const auto& k : refusals) {
    std::int64_t before = count_users(f);
    auto bad = c.post_form("/utenti/new", k.form);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(k.message), std::string::npos) << k.message;
    // form[1] is the second field sent, so each case must list nome in that place.
    EXPECT_NE(bad.body.find(k.form[1].second), std::string::npos);  // entered values kept
    EXPECT_EQ(count_users(f), before);
  }
}

TEST(Users, AccessRulesForAdminsAndOthers) {
  AppFixture f;
  auto admin = f.signed_in();
  Utente plain = add_user(f, "collaboratore@studio.test", "pw-1");
  Utente colleague = add_user(f, "collega@studio.test", "pw-2");
  auto c = f.signed_in("collaboratore@studio.test", "pw-1");
  std::string own = "/utenti/" + std::to_string(plain.id) + "/edit";
  // What a signed-in user without admin rights gets: the list, the new-user form and a colleague's
  // form lead to /ui, while their own form opens. An id that is not a number gives 422, not a
  // redirect.
  struct Case {
    std::string path;
    int status;
    std::string location;
  } cases[] = {
      {"/utenti", 303, "/ui"},
      {"/utenti/new", 303, "/ui"},
      {"/utenti/" + std::to_string(colleague.id) + "/edit", 303, "/ui"},
      {own, 200, ""},
      {"/utente/profilo", 303, own},
      {"/utenti/abc/edit", 422, ""},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    if (!k.location.empty()) {
      EXPECT_EQ(r.header("location"), k.location) << k.path;
    }
  }
  // Without a session the same page leads to sign-in; with a session but no rights it leads to
  // /ui, as in the first case above.
  EXPECT_EQ(f.client().get("/utenti").header("location"), "/login");
  EXPECT_EQ(c.post_form("/utenti/new", {{"email", "x@y.z"}}).header("location"), "/ui");

  // A non-administrator's own form cannot make them one.
  auto r = c.post_form(own, {{"email", "collaboratore@studio.test"}, {"is_admin", "1"}, {"nome", "Piero"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/ui");
  Utente after = user_by_email(f, "collaboratore@studio.test");
  EXPECT_FALSE(after.is_admin);
  EXPECT_EQ(after.nome, "Piero");
  // add_user wrote the row directly, so the single form save made above brings the version to 1.
  EXPECT_EQ(after.version, 1);

  // An administrator's save sets both flags; a missing user goes back to the list.
  r = admin.post_form(own, {{"email", "collaboratore@studio.test"}, {"is_admin", "on"}});
  EXPECT_EQ(r.header("location").value_or("").rfind("/utenti", 0), 0u);
  EXPECT_TRUE(user_by_email(f, "collaboratore@studio.test").is_admin);
  EXPECT_EQ(admin.get("/utenti/9999/edit").header("location"), "/utenti");
  auto list = admin.get("/utenti");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("collega@studio.test"), std::string::npos);
}

TEST(Users, EditRefusalsKeepTheStoredUser) {
  AppFixture f;
  auto admin = f.signed_in();
  Utente a = add_user(f, "primo@studio.test", "x");
  add_user(f, "secondo@studio.test", "x");
  std::string path = "/utenti/" + std::to_string(a.id) + "/edit";
  // The new name travels with the duplicate address so that the check on nome further down can
  // show that no part of a refused save is stored.
  auto dup = admin.post_form(path, {{"email", "secondo@studio.test"}, {"nome", "Cambiato"}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find("Esiste già un altro utente con questa email."), std::string::npos);
  auto empty = admin.post_form(path, {{"email", ""}});
  EXPECT_EQ(empty.status, 400);
  // Mario is the name add_user gives; still finding it proves that neither refused save touched
  // the row.
  EXPECT_EQ(user_by_email(f, "primo@studio.test").nome, "Mario");
  // Saving with the same e-mail is not a duplicate of itself.
  EXPECT_EQ(admin.post_form(path, {{"email", "primo@studio.test"}, {"cap", "20100"}}).status, 303);
  EXPECT_EQ(user_by_email(f, "primo@studio.test").cap, "20100");
}

TEST(Home, AdminOkFollowsTheInitialEmailAndLastAdminIsReplaced) {
  AppFixture f;
  auto c = f.signed_in();
  {
    auto db = f.db();
    // False as long as the administrator still uses the initial address; after the rename below it
    // becomes true.
    EXPECT_FALSE(novatrio::admin_ok(db, apptest::kAdminEmail));
  }
  auto home = c.get("/ui");
  EXPECT_EQ(home.status, 200);
  // The only administrator renames and demotes itself: the next sign-in page
  // creates a fresh initial administrator.
  ASSERT_EQ(c.post_form("/utenti/1/edit", {{"email", "titolare@studio.test"}}).status, 303);
  {
    auto db = f.db();
    EXPECT_TRUE(novatrio::admin_ok(db, apptest::kAdminEmail));
  }
  // The rename changed the existing row, so there is still one user, now without admin rights.
  EXPECT_EQ(count_users(f), 1);
  f.client().get("/login");
  EXPECT_EQ(count_users(f), 2);
  EXPECT_TRUE(user_by_email(f, apptest::kAdminEmail).is_admin);
  EXPECT_FALSE(user_by_email(f, "titolare@studio.test").is_admin);
}

// The initial administrator, made at the first sign-in page, joins what
// every new user joins: the office's general chat channel.
TEST(Login, TheInitialAdministratorJoinsTheGeneralChannel) {
  AppFixture f;
  f.client().get("/login");
  auto db = f.db();
  auto admin = user_by_email(f, apptest::kAdminEmail);
  auto general = novatrio::default_channel(db);
  // ASSERT and not EXPECT, because the next line dereferences the channel.
  ASSERT_TRUE(general);
  EXPECT_TRUE(novatrio::is_channel_member(db, general->id, admin.id));
}

namespace {

// The ids the access-revoked hook was given, in order.
struct RevokedAccess {
  // The hook may run on a server thread while the test reads the list, so both sides take the
  // lock.
  struct State {
    std::mutex mutex;
    std::vector<std::int64_t> ids;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // The hook captures its own shared pointer to the state. A recorder declared after the fixture
  // is destroyed before it, and the hook left in the application must not point to freed memory.
  explicit RevokedAccess(AppFixture& f) {
    f.app->user_access_revoked_hooks.push_back([s = state](std::int64_t id) {
      std::lock_guard lock(s->mutex);
      s->ids.push_back(id);
    });
  }
  // Returns a copy made under the lock, so callers can compare it freely while the hook goes on
  // adding ids.
  std::vector<std::int64_t> ids() const {
    std::lock_guard lock(state->mutex);
    return state->ids;
  }
};

std::string edit_path(std::int64_t id) { return "/utenti/" + std::to_string(id) + "/edit"; }

// Signs in through the JSON API and returns its bearer token. A refusal throws with the reply's
// body, so a broken setup is not mistaken for a token that was revoked.
std::string api_token(AppFixture& f, const std::string& email, const std::string& password) {
  auto r = f.client().post_json("/api/auth/login", {{"email", email}, {"password", password}});
  if (r.status != 200) throw std::runtime_error("API sign-in failed: " + r.body);
  return r.json()["token"].get<std::string>();
}

// Uses a new client without cookies, so the status depends on the token alone: 401 once the user's
// access has ended.
int verify_token(AppFixture& f, const std::string& token) {
  return f.client().get("/api/auth/verify", {{"Authorization", "Bearer " + token}}).status;
}

}  // namespace

// The form as a browser sends it: a hidden "0", then the box's "1" when ticked.
TEST(Users, UntickingActiveEndsTheUsersAccessEverywhereAtOnce) {
  AppFixture f;
  auto admin = f.signed_in();
  Utente u = add_user(f, "partito@studio.test", "Parola-1");
  auto session = f.signed_in("partito@studio.test", "Parola-1");
  std::string token = api_token(f, "partito@studio.test", "Parola-1");
  // Attached after both sign-ins, so it records only what the saves below cause.
  RevokedAccess revoked(f);
  const std::string edit = edit_path(u.id);
  // The exact text of a ticked box in the page; a change in the order of its attributes in the
  // template breaks this check.
  const std::string ticked = "name=\"is_active\" value=\"1\" checked";
  EXPECT_NE(admin.get(edit).body.find(ticked), std::string::npos);

  // A save that neither deactivates nor changes the password ends nothing.
  ASSERT_EQ(admin.post_form(edit, {{"email", "partito@studio.test"}, {"is_active", "0"}, {"is_active", "1"}}).status,
            303);
  EXPECT_TRUE(revoked.ids().empty());
  EXPECT_EQ(session.get("/ui").status, 200);

  // Only the hidden "0" arrives, as when the box is left unticked. That single save must end the
  // web session and the API token and also block new sign-ins.
  auto r = admin.post_form(edit, {{"email", "partito@studio.test"}, {"is_active", "0"}});
  ASSERT_EQ(r.status, 303);
  EXPECT_FALSE(user_by_email(f, "partito@studio.test").is_active);
  // Exactly one call with this id: a second notification for the same save would fail here too.
  EXPECT_EQ(revoked.ids(), std::vector<std::int64_t>{u.id});
  EXPECT_EQ(session.get("/ui").header("location"), "/login");
  EXPECT_EQ(verify_token(f, token), 401);
  // The same refusal has two codes: the form page answers 400, the JSON API 401.
  EXPECT_EQ(f.client().post_form("/login", {{"email", "partito@studio.test"}, {"password", "Parola-1"}}).status, 400);
  EXPECT_EQ(
      f.client().post_json("/api/auth/login", {{"email", "partito@studio.test"}, {"password", "Parola-1"}}).status,
      401);
  auto page = admin.get(edit);
  EXPECT_EQ(page.body.find(ticked), std::string::npos);

  // Ticked again, the user signs in again; the user's own form has no switch.
  ASSERT_EQ(admin.post_form(edit, {{"email", "partito@studio.test"}, {"is_active", "0"}, {"is_active", "1"}}).status,
            303);
  auto back = f.signed_in("partito@studio.test", "Parola-1");
  // The user sends is_active 0 for themselves; the save goes through but the flag is ignored, and
  // no further revocation is recorded.
  ASSERT_EQ(back.post_form(edit, {{"email", "partito@studio.test"}, {"is_active", "0"}}).status, 303);
  EXPECT_TRUE(user_by_email(f, "partito@studio.test").is_active);
  EXPECT_EQ(revoked.ids().size(), 1u);
}

// The refusal is on the form, with what was typed; nothing is stored.
TEST(Users, AnAdministratorCannotDeactivateThemselves) {
  AppFixture f;
  auto admin = f.signed_in();
  RevokedAccess revoked(f);
  // In a fresh database the initial administrator has id 1, so this is the signed-in user's own
  // form.
  auto r = admin.post_form(edit_path(1), {{"email", apptest::kAdminEmail},
                                          {"nome", "Digitato"},
                                          {"is_admin", "1"},
                                          {"is_active", "0"},
                                          {"password", "Nuova-Parola-1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Non puoi disattivare il tuo utente."), std::string::npos);
  EXPECT_NE(r.body.find("value=\"Digitato\""), std::string::npos);
  // The typed name returns in the form, but the typed password must not be written into the page.
  EXPECT_EQ(r.body.find("Nuova-Parola-1"), std::string::npos);
  Utente stored = user_by_email(f, apptest::kAdminEmail);
  EXPECT_TRUE(stored.is_active);
  EXPECT_EQ(stored.nome, "Amministratore");
  // The refusal covers the whole save: the new password sent with it is not stored either.
  EXPECT_TRUE(novatrio::verify_password(apptest::kAdminPassword, stored.password_hash));
  EXPECT_TRUE(revoked.ids().empty());
  EXPECT_EQ(admin.get("/ui").status, 200);
}

// Two administrators unticking each other at the same moment: the second
// save finds itself deactivating the last active administrator.
TEST(Users, TheLastActiveAdministratorStaysActive) {
  AppFixture f;
  f.client().get("/login");
  Utente first = user_by_email(f, apptest::kAdminEmail);
  Utente second = add_user(f, "seconda@studio.test", "Seconda-1", true);
  novatrio::set_password_cost(8);  // both saves hash a password before they write: they overlap
  int refusals = 0;
  // Whether the two saves overlap depends on timing, so the race runs several times. In a round
  // without overlap the slower request may already find its session ended and be sent to sign-in
  // instead of getting the 400.
  for (int round = 0; round < 5; ++round) {
    auto a = f.signed_in();
    auto b = f.signed_in("seconda@studio.test", "Seconda-1");
    // Each thread works on its own client and writes to its own reply. The arguments go through
    // std::ref because std::thread would otherwise copy them.
    auto untick = [](testkit::Client& c, const Utente& target, testkit::Reply& out) {
      out = c.post_form(edit_path(target.id),
                        {{"email", *target.email}, {"is_admin", "1"}, {"is_active", "0"}, {"password", "Altra-9"}});
    };
    testkit::Reply ra, rb;
    std::thread ta(untick, std::ref(a), std::cref(second), std::ref(ra));
    std::thread tb(untick, std::ref(b), std::cref(first), std::ref(rb));
    ta.join();
    tb.join();
    SCOPED_TRACE(round);
    auto db = f.db();
    // The rule that must hold however the threads interleave: one active administrator is left,
    // never none and never both.
    EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti WHERE is_admin = 1 AND is_active = 1"), 1);
    // Each comparison counts as 0 or 1, so the sum demands that exactly one save succeeded.
    EXPECT_EQ(static_cast<int>(ra.header("location") == "/utenti?updated=1") +
                  static_cast<int>(rb.header("location") == "/utenti?updated=1"),
              1);
    for (const auto* r : {&ra, &rb}) {
      if (r->status != 400) continue;
      EXPECT_NE(r->body.find("Non si può disattivare l&#39;ultimo amministratore attivo."), std::string::npos);
      ++refusals;
    }
    // The winning save deactivated its target and set the password to Altra-9. Both rows are
    // restored so the next round can sign in again; is_admin needs no repair because the form sent
    // it as 1.
    db.exec("UPDATE utenti SET is_active = 1, password_hash = ? WHERE id = ?",
            novatrio::hash_password(apptest::kAdminPassword), first.id);
    db.exec("UPDATE utenti SET is_active = 1, password_hash = ? WHERE id = ?", novatrio::hash_password("Seconda-1"),
            second.id);
    db.commit();
  }
  // The cost is not part of the fixture, so it is lowered again here instead of slowing the tests
  // that follow.
  novatrio::set_password_cost(4);
  EXPECT_GT(refusals, 0) << "no save ever met the other's commit";
}

TEST(Users, AnAdministratorChoosesTheNewUsersPassword) {
  AppFixture f;
  auto admin = f.signed_in();
  // 73 characters are one more than the 72 bytes bcrypt takes into account. The last password is
  // built with an explicit length of 7, because from the literal alone the string would end at the
  // NUL, after "abc", and be accepted.
  struct Case {
    std::string email, password;
    const char* refusal;  // nullptr: created
    std::string signs_in_with;
  } cases[] = {
      {"scelta@studio.test", "Scelta-Parola-1", nullptr, "Scelta-Parola-1"},
      {"iniziale@studio.test", "", nullptr, apptest::kNewUserPassword},
      {"lunga@studio.test", std::string(73, 'a'), "troppo lunga", ""},
      {"tab@studio.test", "con\ttab", "caratteri di controllo", ""},
      {"nul@studio.test", std::string("abc\0def", 7), "caratteri di controllo", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.email);
    auto r = admin.post_form("/utenti/new", {{"email", k.email}, {"nome", "Digitato"}, {"password", k.password}});
    if (k.refusal) {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find(k.refusal), std::string::npos);
      EXPECT_NE(r.body.find("value=\"Digitato\""), std::string::npos);
      auto db = f.db();
      EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti WHERE email = ?", k.email), 0);
      continue;
    }
    EXPECT_EQ(r.status, 303);
    EXPECT_NO_THROW(f.signed_in(k.email, k.signs_in_with));
    if (!k.password.empty()) {
      // A chosen password replaces the initial one; the office's default must not open the account
      // as well.
      EXPECT_THROW(f.signed_in(k.email, apptest::kNewUserPassword), std::runtime_error);
    }
  }
}

// Templates never receive a password hash: each page's template is swapped
// for one that prints what the page hands it.
TEST(Users, NoPageHandsItsTemplateAPasswordHash) {
  AppFixture f;
  auto admin = f.signed_in();
  Utente other = add_user(f, "collega@studio.test", "Collega-1");
  std::int64_t pratica = apptest::new_pratica(f, 1);
  {
    auto db = f.db();
    // Makes the colleague responsible for the case and its creator, so the pages about cases have
    // a user to show.
    db.exec("UPDATE pratiche SET responsabile_id = ?, creato_da_id = ? WHERE id = ?", other.id, other.id, pratica);
    Utente me = user_by_email(f, apptest::kAdminEmail);
    // One log entry by each user, so the log page has authors to hand to its template.
    novatrio::log_operazione(db, &me, "prova", "Utente", other.id, platform::Json::object());
    novatrio::log_operazione(db, &other, "prova", "Utente", other.id, platform::Json::object());
    db.commit();
  }
  // Each probe prints whole variables, so a hash held in any of their fields would show up in the
  // body.
  struct Case {
    std::string path, template_name, probe;
  } cases[] = {
      {"/ui", "ui.html", "{{ current_user }}"},
      {"/utenti", "utenti_list.html", "{{ current_user }}{{ utenti }}"},
      {edit_path(other.id), "utenti_form.html", "{{ current_user }}{{ utente }}"},
      {"/log", "log_list.html", "{{ current_user }}{{ utenti_opts }}{{ logs_page }}"},
      {"/pratiche", "pratiche_list.html", "{{ current_user }}{{ responsabili_map }}"},
      {"/pratiche/new", "pratiche_form.html", "{{ current_user }}{{ utenti_opts }}{{ pratica }}"},
      {"/pratiche/" + std::to_string(pratica) + "/edit", "pratiche_form.html",
       "{{ current_user }}{{ utenti_opts }}{{ pratica }}"},
      {"/pagina-che-non-esiste", "errore.html", "{{ current_user }}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    f.app->renderer->env().add_template(k.template_name, "probe:" + k.probe);
    // A template already loaded would otherwise be served from the cache, and the probe would not
    // be used.
    f.app->renderer->env().clear_cache();
    auto r = admin.get(k.path, {{"Accept", "text/html"}});
    // The marker proves that the probe was rendered; without it, finding no hash below would mean
    // nothing.
    EXPECT_NE(r.body.find("probe:"), std::string::npos) << r.status << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("@studio.test"), std::string::npos) << "the probe sees the users";
    // Looks for the start of a bcrypt hash and, on the next line, for the field's name, so a hash
    // field that is empty or in another form is caught too.
    EXPECT_EQ(r.body.find("$2b$"), std::string::npos);
    EXPECT_EQ(r.body.find("password_hash"), std::string::npos);
  }
}
