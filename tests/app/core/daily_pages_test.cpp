// What the daily pages add around the registers: the first sign-in's hint,
// the home page's tasks by who may do them, the notices after a deletion,
// the skip link.
#include <gtest/gtest.h>

#include "app/registry/models_registry.h"
#include "app_fixture.h"

using apptest::AppFixture;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

void add_user(AppFixture& f, const std::string& email, const std::string& password, bool admin) {
  auto db = f.db();
  novatrio::Utente u;
  u.email = email;
  u.cognome = "Bianchi";
  u.password_hash = novatrio::hash_password(password);
  u.is_admin = admin;
  novatrio::utenti_table().insert(db, u);
  db.commit();
}

std::string first_sign_in_box(const std::string& html) {
  auto at = html.find("id=\"first-sign-in\"");
  return at == std::string::npos ? "" : html.substr(at, html.find("</section>", at) - at);
}

}  // namespace

TEST(FirstSignIn, TheHintStaysUntilTheInitialAdministratorSignsInAlsoAcrossARestart) {
  AppFixture f;
  const std::string file = (f.tmp.path() / "home" / "config" / "app.yaml").string();
  auto visitor = f.client();
  std::string box = first_sign_in_box(visitor.get("/login").body);
  ASSERT_FALSE(box.empty()) << "no hint on a fresh installation";
  EXPECT_TRUE(contains(box, apptest::kAdminEmail));
  EXPECT_TRUE(contains(box, file));
  EXPECT_TRUE(contains(box, "security.initial_admin_password"));
  EXPECT_FALSE(contains(visitor.get("/login").body, apptest::kAdminPassword)) << "never the password";
  // A failed attempt still shows it; so does another administrator's sign-in.
  auto failed = visitor.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", "sbagliata"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_FALSE(first_sign_in_box(failed.body).empty());
  add_user(f, "seconda@studio.test", "Seconda-123", true);
  f.signed_in("seconda@studio.test", "Seconda-123");
  EXPECT_FALSE(first_sign_in_box(f.client().get("/login").body).empty());

  f.signed_in();
  EXPECT_TRUE(first_sign_in_box(f.client().get("/login").body).empty()) << "gone after the first sign-in";

  // The sign-in is remembered by the database, not by the process.
  auto cfg = novatrio::config::load_startup_config();
  platform::web::Router router;
  auto again = novatrio::build_application(router, cfg.settings, cfg.db_path);
  platform::web::ServerOptions o;
  o.session_key = apptest::kSessionKey;
  testkit::TestServer restarted(router, o);
  auto page = restarted.client().get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(first_sign_in_box(page.body).empty()) << "back after a restart";
}

TEST(FirstSignIn, OnlyForClientsOnTheServersOwnMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},  {"::1", true},           {"::ffff:127.0.0.1", true},
      {"10.0.0.7", false}, {"192.168.1.20", false}, {"::ffff:10.0.0.7", false}, {"fe80::1", false},
      {"", false},         {"localhost", false},
  };
  for (const auto& [address, local] : cases) EXPECT_EQ(novatrio::is_loopback_client(address), local) << address;
}

TEST(HomePage, AdministratorTasksOnlyForAdministrators) {
  AppFixture f;
  add_user(f, "collega@studio.test", "Collega-123", false);
  const char* admin_links[] = {"href=\"/utenti/1/edit\"", "href=\"/email/config\"", "href=\"/pec/config\""};
  auto admin = f.signed_in().get("/ui").body;
  for (const char* link : admin_links) EXPECT_TRUE(contains(admin, link)) << link;
  EXPECT_TRUE(contains(admin, " di 4 completati"));
  auto colleague = f.signed_in("collega@studio.test", "Collega-123").get("/ui").body;
  auto checklist = colleague.substr(colleague.find("id=\"setup-checklist\""));
  checklist = checklist.substr(0, checklist.find("</section>"));
  for (const char* link : admin_links) EXPECT_FALSE(contains(checklist, link)) << link;
  EXPECT_FALSE(contains(checklist, "amministratore"));
  EXPECT_TRUE(contains(checklist, "href=\"/contabilita/impostazioni\""));
  EXPECT_TRUE(contains(checklist, " di 1 completato<"));
}

TEST(Notices, ADeletionIsToldOnTheNextPageOnce) {
  AppFixture f;
  auto c = f.signed_in();
  auto created = c.post_form("/persone/new", {{"cognome", "Rossi"}, {"nome", "Mario"}});
  std::string person = created.header("location")->substr(0, created.header("location")->find("/edit"));
  auto practice = c.post_form("/pratiche/new", {{"numero", "41"}});
  std::string pratica = practice.header("location")->substr(0, practice.header("location")->find("/edit"));
  for (int i = 0; i < 7; ++i)
    c.post_multipart(person + "/docs/upload", {{"display_name", "Atto " + std::to_string(i)}},
                     {{"file", "atto.pdf", "application/pdf", "%PDF-1.4"}});

  struct Case {
    std::string post;
    testkit::Fields form;
    std::string location;
    std::string next_page;
    std::string notice;
  } cases[] = {
      {person + "/docs/atto.pdf/delete", {{"page", "2"}}, person + "/edit?page=2#documenti", person + "/edit?page=2",
       "Documento «Atto 0» eliminato."},
      {person + "/docs/atto%20(1).pdf/delete", {}, person + "/edit", person + "/edit", "Documento «Atto 1» eliminato."},
      {pratica + "/delete", {}, "/pratiche", "/pratiche", "Pratica n. 41 eliminata."},
      {person + "/delete", {}, "/persone", "/persone", "Persona «Rossi Mario» eliminata."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.post);
    auto r = c.post_form(k.post, k.form);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), k.location);
    // A chunk of rows asked by the page's script leaves the notice to the page.
    EXPECT_FALSE(contains(c.get("/persone?parte=righe").body, k.notice));
    auto shown = c.get(k.next_page);
    EXPECT_TRUE(contains(shown.body, k.notice));
    EXPECT_FALSE(contains(c.get(k.next_page).body, k.notice)) << "shown once";
  }
  // Nothing deleted, nothing told.
  auto none = c.post_form("/persone/999/delete", {});
  EXPECT_EQ(none.header("location"), "/persone");
  EXPECT_FALSE(contains(c.get("/persone").body, "id=\"flash\""));
}

TEST(Layout, ASkipLinkLeadsToTheContent) {
  AppFixture f;
  for (const char* page : {"/ui", "/persone", "/pratiche/new", "/log"}) {
    auto body = f.signed_in().get(page).body;
    auto skip = body.find("href=\"#contenuto\"");
    auto nav = body.find("<nav");
    EXPECT_NE(skip, std::string::npos) << page;
    EXPECT_LT(skip, nav) << page << ": the skip link comes before the menu";
    EXPECT_TRUE(contains(body, "<main") && contains(body, "id=\"contenuto\"")) << page;
  }
}
