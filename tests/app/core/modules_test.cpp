// The module list drives the tables and the menu.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/core/module.h"
#include "app_fixture.h"

using apptest::AppFixture;

TEST(Modules, EveryDeclaredTableExistsAfterStartUp) {
  AppFixture f;
  auto db = f.db();
  std::set<std::string> names;
  for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table'"))
    names.insert(r.get<std::string>(0));
  std::set<std::string> module_names;
  for (const auto& m : novatrio::modules()) {
    EXPECT_TRUE(module_names.insert(m.name).second) << "two modules named " << m.name;
    for (const auto& t : m.tables) EXPECT_TRUE(names.count(t.get().name())) << m.name << ": " << t.get().name();
  }
}

TEST(Modules, TheMenuFollowsPositionsAndHidesAdministratorEntries) {
  AppFixture f;
  auto admin = f.signed_in();
  {
    auto db = f.db();
    novatrio::Utente u;
    u.email = "collega@studio.test";
    u.password_hash = novatrio::hash_password("Collega-1");
    novatrio::utenti_table().insert(db, u);
    db.commit();
  }
  auto links = [](const std::string& body) {
    std::vector<std::string> out;
    static const std::regex nav(R"re(class="(?:nav-link|dropdown-item)[^"]*"[^>]*href="([^"#]+)")re");
    auto start = body.find("<nav"), end = body.find("</nav>");
    std::string part = body.substr(start, end - start);
    for (std::sregex_iterator it(part.begin(), part.end(), nav), e; it != e; ++it) out.push_back((*it)[1]);
    return out;
  };
  std::vector<std::string> expected = {"/persone",          "/pratiche",        "/contabilita/dashboard",
                                       "/contabilita/parcelle", "/contabilita/fatture", "/contabilita/note_credito",
                                       "/chat",
                                       "/utilita",          "/formulario",      "/calendar",
                                       "/log",              "/settings/network", "/email/config",
                                       "/pec/config",       "/contabilita/impostazioni", "/settings/backup",
                                       "/utenti",
                                       "/utente/profilo",   "/logout"};
  EXPECT_EQ(links(admin.get("/ui").body), expected);
  auto other = f.signed_in("collega@studio.test", "Collega-1");
  expected.erase(std::find(expected.begin(), expected.end(), "/utenti"));
  EXPECT_EQ(links(other.get("/ui").body), expected);
}
