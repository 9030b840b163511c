// Another connection holds the write lock longer than a request may wait:
// the request is refused as busy within seconds (never a 500), a form comes
// back with what was typed, and sending it again stores it once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "app/core/database.h"
#include "app_fixture.h"
#include "platform/http/form.h"

using apptest::AppFixture;
using platform::Json;

namespace {

const testkit::Fields kBrowser = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};

std::string escaped(std::string text) {
  for (std::size_t at; (at = text.find('\'')) != std::string::npos;) text.replace(at, 1, "&#39;");
  return text;
}

// The fields of the page's form to send again, as the browser would post them.
testkit::Fields resend_fields(const std::string& html) {
  testkit::Fields out;
  auto from = html.find("id=\"error-resend\"");
  if (from == std::string::npos) return out;
  std::string form = html.substr(from, html.find("</form>", from) - from);
  std::regex input("<input type=\"text\"[^>]*name=\"([^\"]*)\" value=\"([^\"]*)\"");
  for (std::sregex_iterator it(form.begin(), form.end(), input), end; it != end; ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  std::regex area("<textarea[^>]*name=\"([^\"]*)\"[^>]*>([^<]*)</textarea>");
  for (std::sregex_iterator it(form.begin(), form.end(), area), end; it != end; ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  return out;
}

}  // namespace

TEST(BusyDatabase, RefusedWithinSecondsKeepingTheInputAndStoredOnceWhenSentAgain) {
  AppFixture f("database:\n  busy_timeout_ms: 300\n");
  auto browser = f.signed_in();
  std::int64_t colleague = 0;
  {
    auto db = f.db();
    novatrio::Utente u;
    u.email = "collega@studio.test";
    u.nome = "Carla";
    novatrio::utenti_table().insert(db, u);
    db.commit();
    colleague = u.id;
  }
  auto login =
      f.client().post_json("/api/auth/login", {{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}});
  ASSERT_EQ(login.status, 200) << login.body;
  const testkit::Fields bearer = {{"Authorization", "Bearer " + login.json()["token"].get<std::string>()}};
  auto count = [&f](const std::string& sql) { return f.db().scalar<std::int64_t>(sql); };

  const testkit::Fields person = {
      {"cognome", "Bianchi"}, {"nome", "Lucia"}, {"note", "cliente dal 2019\r\nvia Roma 1"}};
  struct Case {
    const char* name;
    std::function<testkit::Reply()> send;
    bool page;                       // a browser's form: the page comes back
    std::vector<std::string> kept;   // value="…" or text the page must show
    std::string stored;              // counts what the request stores
  } cases[] = {
      {"form post",
       [&] {
         return browser.request("POST", "/persone/new", platform::http::urlencode(person),
                                "application/x-www-form-urlencoded", kBrowser);
       },
       true, {"value=\"Bianchi\"", "value=\"Lucia\"", ">cliente dal 2019\r\nvia Roma 1</textarea>"},
       "SELECT count(*) FROM persone WHERE cognome = 'Bianchi' AND nome = 'Lucia'"},
      {"JSON post",
       [&] {
         return browser.request("POST", "/chat/api/create-dm", Json{{"other_user_id", colleague}}.dump(),
                                "application/json", kBrowser);
       },
       false, {}, "SELECT count(*) FROM chat_channels WHERE type = 'dm'"},
      {"REST",
       [&] {
         return f.client().request("POST", "/api/v1/persone", Json{{"cognome", "Verdi"}}.dump(), "application/json",
                                   bearer);
       },
       false, {}, "SELECT count(*) FROM persone WHERE cognome = 'Verdi'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testkit::Reply r;
    {
      auto holder = f.db();
      holder.begin_write();  // another operation's long write
      auto t0 = std::chrono::steady_clock::now();
      r = k.send();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
      EXPECT_EQ(count(k.stored), 0);
    }
    EXPECT_EQ(r.status, 503) << r.body.substr(0, 300);
    EXPECT_TRUE(r.header("retry-after").has_value());
    if (k.page) {
      EXPECT_NE(r.header("content-type").value_or("").find("text/html"), std::string::npos);
      EXPECT_NE(r.body.find(escaped(novatrio::kDatabaseBusy)), std::string::npos);
      for (const auto& v : k.kept) EXPECT_NE(r.body.find(v), std::string::npos) << v;
    } else {
      ASSERT_EQ(r.header("content-type").value_or(""), "application/json") << r.body.substr(0, 200);
      EXPECT_EQ(r.json(), Json({{"detail", novatrio::kDatabaseBusy}}));
    }
    // The lock is free again: the user sends it again (the page's own
    // form for a browser), and it is stored once.
    testkit::Reply again;
    if (k.page) {
      auto fields = resend_fields(r.body);
      EXPECT_EQ(fields.size(), person.size());
      again = browser.request("POST", "/persone/new", platform::http::urlencode(fields),
                              "application/x-www-form-urlencoded", kBrowser);
    } else {
      again = k.send();
    }
    EXPECT_LT(again.status, 400) << again.body.substr(0, 300);
    EXPECT_EQ(count(k.stored), 1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM persone WHERE note = 'cliente dal 2019\r\nvia Roma 1'"), 1);
}
