// The Google connection against a fake Google of the tests' own on
// loopback: the authorisation flow, the token file and its refresh, push on
// save, delete, pull, the calendar page and linking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "app/calendar/eventi.h"
#include "app_fixture.h"
#include "calendar_fake_google.h"
#include "platform/http/form.h"

using apptest::AppFixture;
using caltest::FakeGoogle;
using novatrio::PraticaEvento;
using platform::Json;
namespace fs = std::filesystem;

namespace {

// Runs the application against a fake Google and checks both sides of an exchange: the HTTP answer
// and local state on one side, the calls and events the fake recorded on the other. GoogleLab ties
// the two together. It starts with credentials but no token, so a test has to call connect() or
// walk the consent flow before calendar calls can succeed. Requests go through signed-in clients,
// while events and the token file are read directly from the database and the disk. The fake's
// counters, failure switches and stored events are shared state, reached through lock().
struct GoogleLab {
  FakeGoogle google;  // first: it outlives the application
  AppFixture f;

  // The application's configuration comes from the fake, so google must already be built when f is
  // initialised. Members are built in declaration order, and swapping the two fields would break
  // this. The credentials wait for the body because their path lies in f's temporary directory.
  GoogleLab() : f(google.yaml()) { google.write_credentials(config_dir() / "google_calendar_credentials.json"); }
  fs::path config_dir() const { return f.tmp.path() / "home" / "config"; }
  fs::path token_file() const { return config_dir() / "google_calendar_token.json"; }
  // Puts a token file in place without the consent flow. With no expiry argument the token is used
  // without a refresh, which the first push test confirms at its end.
  void connect() { google.write_token(token_file()); }
  // Reads the file again on each call, so a test sees what a refresh has just rewritten.
  Json token() const { return Json::parse(testkit::read_file(token_file())); }

  std::int64_t pratica(std::int64_t numero) { return apptest::new_pratica(f, numero); }
  // Reads the database directly, bypassing the pages. The tests index into this list by start
  // time, so an event whose date changes can also change position.
  std::vector<PraticaEvento> events_of(std::int64_t prid) {
    auto db = f.db();
    return novatrio::eventi::eventi_of(db, prid);
  }
  // Throws instead of using ASSERT_EQ, which returns without a value and so cannot be used in a
  // function that returns one. GoogleTest reports the exception as a failure of the running test.
  PraticaEvento only_event(std::int64_t prid) {
    auto list = events_of(prid);
    if (list.size() != 1) throw std::runtime_error("expected one event, found " + std::to_string(list.size()));
    return list[0];
  }
};

std::string base(std::int64_t prid) { return "/pratiche/" + std::to_string(prid); }

platform::http::Fields query_of(const std::string& url) {
  // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would parse the whole
  // address as a query.
  auto q = url.find('?');
  return platform::http::parse_urlencoded(q == std::string::npos ? "" : url.substr(q + 1));
}

// A missing field and an empty one both come back as "", so this suits comparisons with non-empty
// values.
std::string field(const platform::http::Fields& f, const std::string& name) {
  return std::string(platform::http::field_value(f, name).value_or(""));
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. The struct
// starts zeroed, so a failed stat yields 0 and not leftover memory.
int mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// Three clients take part: c starts the flow and finishes it, stranger has no session, and other
// is signed in with a flow of its own. The refusals run before the good callback, so the counter
// can show that none of them reached the token exchange.
TEST(GoogleAuth, FlowWithStateAndPkceStoresAPrivateToken) {
  GoogleLab lab;
  auto c = lab.f.signed_in();
  auto start = c.get("/google/calendar/auth");
  ASSERT_EQ(start.status, 303);
  std::string to_google = start.header("location").value_or("");
  ASSERT_TRUE(to_google.starts_with(lab.google.url("/auth?"))) << to_google;
  auto q = query_of(to_google);
  // The callback comes back to the port this server listens on.
  EXPECT_EQ(field(q, "redirect_uri"),
            "http://127.0.0.1:" + std::to_string(lab.f.server->port()) + "/google/calendar/callback");
  EXPECT_EQ(field(q, "scope"), "https://www.googleapis.com/auth/calendar");
  // Offline access together with a forced consent screen makes Google issue a refresh token even
  // to a user who has agreed before.
  EXPECT_EQ(field(q, "access_type"), "offline");
  EXPECT_EQ(field(q, "prompt"), "consent");
  EXPECT_EQ(field(q, "include_granted_scopes"), "true");
  EXPECT_EQ(field(q, "code_challenge_method"), "S256");
  EXPECT_EQ(field(q, "client_id"), "cid-123.apps.example");
  EXPECT_GE(field(q, "state").size(), 20u);

  // The browser at Google, sent back with a code.
  testkit::Client browser_at_google(lab.google.port());
  // The client is already bound to the fake's port, so it needs just the path and query of the
  // redirect address.
  auto back = browser_at_google.get(caltest::target_of(to_google));
  ASSERT_EQ(back.status, 302);
  std::string callback = caltest::target_of(back.header("location").value_or(""));
  ASSERT_TRUE(callback.starts_with("/google/calendar/callback?")) << callback;

  // The same answer arriving in another browser, or with another state, is refused.
  auto stranger = lab.f.client();
  // A client without a session gets 400 here, not the 303 that the authorisation page gives it.
  EXPECT_EQ(stranger.get(callback).status, 400);
  auto other = lab.f.signed_in();
  // Gives this browser a pending state of its own, so the refusal below comes from a mismatch and
  // not from having no flow open.
  other.get("/google/calendar/auth");
  std::string forged = callback;
  // Skips the six characters of "state=" and overwrites the value. The length is taken from the
  // decoded state, so the cut is exact as long as the state needs no percent-encoding.
  forged.replace(forged.find("state=") + 6, field(q, "state").size(), "forged-state-000000000000");
  auto refused = other.get(forged, {{"Accept", "text/html"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Risposta di autorizzazione non valida"), std::string::npos);
  EXPECT_FALSE(fs::exists(lab.token_file()));
  EXPECT_EQ(lab.google.lock()->exchanges, 0);

  // The same address that was refused above succeeds in the browser that started the flow, so the
  // earlier refusals did not use up its state.
  auto done = c.get(callback);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header("location"), "/ui");
  EXPECT_EQ(lab.google.lock()->exchanges, 1);
  ASSERT_TRUE(fs::exists(lab.token_file()));
  EXPECT_EQ(mode_of(lab.token_file()), 0600);
  Json t = lab.token();
  EXPECT_EQ(t["token"], "at-1");
  EXPECT_EQ(t["refresh_token"], "rt-1");
  EXPECT_EQ(t["token_uri"], lab.google.url("/token"));
  EXPECT_TRUE(t["expiry"].get<std::string>().ends_with("Z"));
  // The state is good for one answer only.
  EXPECT_EQ(c.get(callback).status, 400);
  EXPECT_EQ(lab.google.lock()->exchanges, 1);
}

// Both failures answer 500 with a readable reason. A refusal at Google still returns through the
// callback, and it must leave no token file behind.
TEST(GoogleAuth, RefusedConsentAndMissingCredentialsAreServerErrors) {
  GoogleLab lab;
  auto c = lab.f.signed_in();
  lab.google.lock()->refuse_consent = true;
  auto start = c.get("/google/calendar/auth");
  testkit::Client browser_at_google(lab.google.port());
  auto back = browser_at_google.get(caltest::target_of(start.header("location").value_or("")));
  auto r = c.get(caltest::target_of(back.header("location").value_or("")));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("non concessa"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(lab.token_file()));

  // The file disappears while the application is running. The same page worked a moment ago, so
  // the 500 shows that the credentials are looked up again for this request.
  fs::remove(lab.config_dir() / "google_calendar_credentials.json");
  r = c.get("/google/calendar/auth");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("credenziali Google mancante"), std::string::npos) << r.body;
  // Signing in comes first.
  EXPECT_EQ(lab.f.client().get("/google/calendar/auth").status, 303);
}

TEST(GoogleAuth, ExpiredTokenIsRefreshedAndTheFileRewritten) {
  GoogleLab lab;
  auto c = lab.f.signed_in();
  // No token file exists yet, so the answer is a 400 that names the page to visit.
  auto r = c.get("/google/calendar/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), Json({{"status", "error"},
                            {"detail", "Google Calendar non è ancora collegato. Vai a /google/calendar/auth per "
                                       "autorizzare Novatrio."}}));

  // The past expiry forces a refresh before the calendar call. The file is then opened up to 0644,
  // so the later check for 0600 passes only if the rewrite tightens the mode.
  lab.google.write_token(lab.token_file(), "2020-01-01T00:00:00Z");
  ::chmod(lab.token_file().c_str(), 0644);
  lab.google.lock()->access_token = "at-new";  // the old one is no longer accepted
  lab.google.lock()->refresh_token = "rt-1";
  lab.google.add_event({{"summary", "Udienza"}, {"start", {{"dateTime", "2030-01-10T09:00:00+01:00"}}}});
  r = c.get("/google/calendar/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "ok");
  EXPECT_EQ(r.json()["events"].size(), 1u);
  EXPECT_EQ(r.json()["events"][0]["summary"], "Udienza");
  EXPECT_EQ(lab.google.lock()->refreshes, 1);
  Json t = lab.token();
  EXPECT_EQ(t["token"], "at-2");
  EXPECT_EQ(t["refresh_token"], "rt-1");  // kept when the answer has none
  // ISO timestamps sort as text, so a plain string comparison is enough: the old
  // "2020-01-01T00:00:00Z" would fail against "2025".
  EXPECT_GT(t["expiry"].get<std::string>(), "2025");
  EXPECT_EQ(mode_of(lab.token_file()), 0600);
  // Copies the list out, so it can be searched without holding the fake's lock. The last entry is
  // the event listing, as the refresh has to come before it.
  auto calls = lab.google.lock()->calls;
  std::string list = calls.back();
  for (const char* part : {"singleEvents=true", "orderBy=startTime", "maxResults=10", "timeMin="})
    EXPECT_NE(list.find(part), std::string::npos) << list;
  EXPECT_TRUE(list.starts_with("GET /calendar/v3/calendars/primary/events?")) << list;
  // A valid token is used as it is.
  c.get("/google/calendar/test");
  EXPECT_EQ(lab.google.lock()->refreshes, 1);
}

TEST(GoogleToken, ExpiryAndTheFileFormatRoundTrip) {
  using namespace std::chrono;
  // Cut to whole seconds because the round trip below compares for equality, and Token keeps its
  // expiry in seconds.
  auto now = floor<seconds>(system_clock::now());
  // A token without an expiry never counts as expired. One with 30 seconds left does and one with
  // an hour left does not, so the safety margin lies between the two. The year 2999 guards the
  // arithmetic: where system_clock counts 64-bit nanoseconds it ends in 2262, and converting such
  // an expiry to it would overflow.
  struct Case {
    std::optional<sys_seconds> expiry;
    bool expired;
  } cases[] = {
      {std::nullopt, false},
      {now - hours(1), true},
      {now + seconds(30), true},  // too close to use
      {now + hours(1), false},
      {sys_days(year(2999) / 1 / 1), false},
  };
  for (const auto& k : cases) {
    novatrio::google::Token t;
    t.access_token = "a";
    t.expiry = k.expiry;
    // In the failure message, -1 stands for the case without an expiry.
    EXPECT_EQ(t.expired(), k.expired) << (k.expiry ? k.expiry->time_since_epoch().count() : -1);
    auto back = novatrio::google::token_from_json(novatrio::google::token_to_json(t));
    EXPECT_EQ(back.expiry, t.expiry);
  }
  // JSON without an access token is an error, not an empty token that would fail later at Google.
  EXPECT_THROW(novatrio::google::token_from_json(Json::parse(R"({"client_id": "x"})")), novatrio::google::GoogleError);
}

// Follows one event through create, replace, a local-only save and delete. The link made by the
// first save decides what the later requests send.
TEST(GooglePush, SaveCreatesThenReplacesAndDeleteRemovesThere) {
  GoogleLab lab;
  lab.connect();
  auto prid = lab.pratica(42);
  auto c = lab.f.signed_in();
  // Neither a start time nor an end is posted. The start falls back to 09:00 and the end equals
  // the start, as the body below shows.
  c.post_form(base(prid) + "/eventi/add", {{"titolo", "Udienza"}, {"start_date", "2025-03-10"},
                                           {"luogo", "Aula 1"}, {"sync_google", "1"}});
  auto e = lab.only_event(prid);
  ASSERT_EQ(e.google_event_id, "gev1");
  {
    // The guard lives in its own block, so it is released before the next request makes the
    // application call the fake.
    auto g = lab.google.lock();
    ASSERT_EQ(g->bodies.size(), 1u);
    EXPECT_EQ(g->bodies[0], Json({{"summary", "Udienza"},
                                  {"description", "Pratica n. 42"},
                                  {"start", {{"dateTime", "2025-03-10T09:00:00"}, {"timeZone", "Europe/Rome"}}},
                                  {"end", {{"dateTime", "2025-03-10T09:00:00"}, {"timeZone", "Europe/Rome"}}},
                                  {"location", "Aula 1"}}));
  }
  // The evento_id turns the add form into an edit. The event already carries gev1, so the save
  // sends a PUT and the fake still holds one event.
  c.post_form(base(prid) + "/eventi/add", {{"evento_id", std::to_string(e.id)}, {"titolo", "Rinvio"},
                                           {"start_date", "2025-04-01"}, {"start_time", "11:00"}, {"sync_google", "1"}});
  {
    auto g = lab.google.lock();
    EXPECT_EQ(g->calls.back(), "PUT /calendar/v3/calendars/primary/events/gev1");
    EXPECT_EQ(g->events.size(), 1u);
    EXPECT_EQ(g->events["gev1"]["summary"], "Rinvio");
    // The second form had no luogo, and the replaced event has lost its location: a save sends the
    // whole event, not just the changes.
    EXPECT_FALSE(g->events["gev1"].contains("location"));
  }
  // Without the box nothing goes to Google.
  auto calls = lab.google.lock()->calls.size();
  c.post_form(base(prid) + "/eventi/add", {{"evento_id", std::to_string(e.id)}, {"titolo", "Solo qui"},
                                           {"start_date", "2025-04-02"}});
  EXPECT_EQ(lab.google.lock()->calls.size(), calls);
  // Deleting needs no sync_google box. The link also survived the local-only save before it, as
  // the DELETE still names gev1.
  c.post_form(base(prid) + "/eventi/" + std::to_string(e.id) + "/delete", {});
  EXPECT_EQ(lab.google.lock()->calls.back(), "DELETE /calendar/v3/calendars/primary/events/gev1");
  EXPECT_TRUE(lab.google.lock()->events.empty());
  EXPECT_TRUE(lab.events_of(prid).empty());
  // The token was valid throughout: never renewed.
  EXPECT_EQ(lab.google.lock()->refreshes, 0);
}

// Google's failure must not undo or block the local change: the save and the delete both finish
// with their usual redirect.
TEST(GooglePush, GoogleFailuresLeaveTheLocalSideDone) {
  GoogleLab lab;
  lab.connect();
  auto prid = lab.pratica(5);
  auto c = lab.f.signed_in();
  lab.google.lock()->fail_writes = true;
  auto r = c.post_form(base(prid) + "/eventi/add", {{"titolo", "Scadenza"}, {"start_date", "2025-03-10"},
                                                    {"sync_google", "1"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), base(prid) + "/edit#eventi");
  auto e = lab.only_event(prid);
  // A failed push leaves no id behind, so the next save with the box ticked can still create the
  // Google copy.
  EXPECT_FALSE(e.google_event_id);

  // A linked event whose Google copy cannot be deleted is deleted here all the same.
  lab.google.lock()->fail_writes = false;
  c.post_form(base(prid) + "/eventi/add", {{"evento_id", std::to_string(e.id)}, {"titolo", "Scadenza"},
                                           {"start_date", "2025-03-10"}, {"sync_google", "1"}});
  ASSERT_TRUE(lab.only_event(prid).google_event_id);
  lab.google.lock()->fail_writes = true;
  r = c.post_form(base(prid) + "/eventi/" + std::to_string(e.id) + "/delete", {});
  EXPECT_EQ(r.header("location"), base(prid) + "/edit#eventi");
  EXPECT_TRUE(lab.events_of(prid).empty());
  // The copy is still at the fake, which proves that the remote delete really failed while the
  // local one went through.
  EXPECT_EQ(lab.google.lock()->events.size(), 1u);
}

// A push adds a line naming the pratica and a pull takes it off again. "Portare i documenti" goes
// out as "Portare i documenti\n\nPratica n. 42" and comes back as it was, while an empty note goes
// out as the line alone and comes back absent.
TEST(GooglePull, DescriptionsStayStableOverPushAndPullCycles) {
  GoogleLab lab;
  lab.connect();
  auto prid = lab.pratica(42);
  auto c = lab.f.signed_in();
  // With no linked event there is nothing to pull, and the redirect says so.
  EXPECT_EQ(c.post_form(base(prid) + "/eventi/sync_from_google", {}).header("location"),
            base(prid) + "/edit?google=nolinked#eventi");
  c.post_form(base(prid) + "/eventi/add", {{"titolo", "Vuota"}, {"start_date", "2025-03-10"}, {"sync_google", "1"}});
  c.post_form(base(prid) + "/eventi/add", {{"titolo", "Con nota"}, {"start_date", "2025-03-11"},
                                           {"descrizione", "Portare i documenti"}, {"sync_google", "1"}});
  // Repeating the cycle exposes slow growth: if the pull left the line in place, the next push
  // would add a second one.
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto r = c.post_form(base(prid) + "/eventi/sync_from_google", {});
    EXPECT_EQ(r.header("location"), base(prid) + "/edit?google_sync=1#eventi");
    auto list = lab.events_of(prid);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].descrizione) << cycle << ": " << list[0].descrizione.value_or("");
    EXPECT_EQ(list[1].descrizione, "Portare i documenti") << cycle;
    for (const auto& e : list) {
      // The first ten characters of start_dt are the date. Leaving out the time is harmless here,
      // because both events sit at the default 09:00.
      testkit::Fields form = {{"evento_id", std::to_string(e.id)}, {"titolo", e.titolo},
                              {"start_date", e.start_dt.substr(0, 10)}, {"sync_google", "1"}};
      if (e.descrizione) form.emplace_back("descrizione", *e.descrizione);
      c.post_form(base(prid) + "/eventi/add", form);
    }
    auto g = lab.google.lock();
    EXPECT_EQ(g->events["gev1"]["description"], "Pratica n. 42") << cycle;
    EXPECT_EQ(g->events["gev2"]["description"], "Portare i documenti\n\nPratica n. 42") << cycle;
  }
}

TEST(GooglePull, AppliesGooglesChangesAndSkipsWhatItCannotHold) {
  testkit::ScopedTimeZone rome("Europe/Rome");  // the office's zone, in Italy
  // Built after the time zone object and so destroyed before it, which keeps Rome time in force
  // for the application's whole life.
  GoogleLab lab;
  lab.connect();
  auto prid = lab.pratica(9);
  auto c = lab.f.signed_in();
  for (const char* day : {"2025-03-10", "2025-03-11", "2025-03-12"})
    c.post_form(base(prid) + "/eventi/add", {{"titolo", std::string("Evento ") + day}, {"start_date", day},
                                             {"sync_google", "1"}});
  {
    auto g = lab.google.lock();
    // Checks trimming, removal of the pratica line and two time notations. 10:00+02:00 stays 10:00
    // in Rome, and 09:30Z becomes 11:30 because July is two hours ahead of UTC.
    g->events["gev1"] = {{"id", "gev1"}, {"summary", "  Udienza spostata "}, {"location", "Aula 7"},
                         {"description", "Nuova nota\n\nPratica n. 9"},
                         {"start", {{"dateTime", "2025-07-01T10:00:00+02:00"}}},
                         {"end", {{"dateTime", "2025-07-01T09:30:00Z"}}}};
    // An all-day date gets the default 09:00, and an empty end leaves the local event without one.
    // The next event has no start at all, so none of its fields are taken, not even the new title.
    g->events["gev2"] = {{"id", "gev2"}, {"summary", ""}, {"start", {{"date", "2025-03-20"}}}, {"end", {}}};
    g->events["gev3"] = {{"id", "gev3"}, {"summary", "Senza inizio"}};
  }
  EXPECT_EQ(c.post_form(base(prid) + "/eventi/sync_from_google", {}).header("location"),
            base(prid) + "/edit?google_sync=1#eventi");
  // Sorted by start after the pull, the order is gev3, gev2, gev1, the reverse of their creation.
  auto list = lab.events_of(prid);
  ASSERT_EQ(list.size(), 3u);
  const PraticaEvento& kept = list[0];  // 2025-03-12: no start on Google, left as it was
  EXPECT_EQ(kept.titolo, "Evento 2025-03-12");
  EXPECT_EQ(kept.start_dt, "2025-03-12 09:00:00");
  const PraticaEvento& all_day = list[1];
  EXPECT_EQ(all_day.titolo, "Evento 2025-03-11");  // an empty summary keeps the title
  EXPECT_EQ(all_day.start_dt, "2025-03-20 09:00:00");
  EXPECT_FALSE(all_day.end_dt);
  EXPECT_FALSE(all_day.descrizione);
  const PraticaEvento& moved = list[2];
  EXPECT_EQ(moved.titolo, "Udienza spostata");
  EXPECT_EQ(moved.luogo, "Aula 7");
  EXPECT_EQ(moved.descrizione, "Nuova nota");
  EXPECT_EQ(moved.start_dt, "2025-07-01 10:00:00");
  EXPECT_EQ(moved.end_dt, "2025-07-01 11:30:00");

  // A read that fails skips the event.
  lab.google.lock()->events["gev1"]["summary"] = "Non letto";
  lab.google.lock()->fail_reads = true;
  c.post_form(base(prid) + "/eventi/sync_from_google", {});
  EXPECT_EQ(lab.events_of(prid)[2].titolo, "Udienza spostata");
  // Without the token file the pull says so.
  fs::remove(lab.token_file());
  EXPECT_EQ(c.post_form(base(prid) + "/eventi/sync_from_google", {}).header("location"),
            base(prid) + "/edit?google=noservice#eventi");
}

// Linking copies a Google event into a pratica. Linking the same event again to another pratica
// moves the local event, so one Google event never shows up in two places here.
TEST(GoogleLink, CalendarPageAndLinkingMovesOneEvent) {
  testkit::ScopedTimeZone rome("Europe/Rome");  // the office's zone, in Italy
  GoogleLab lab;
  auto a = lab.pratica(1), b = lab.pratica(2);
  auto c = lab.f.signed_in();
  EXPECT_EQ(c.post_form("/calendar/link", {{"google_event_id", "x"}, {"pratica_id", std::to_string(a)}})
                .header("location"),
            "/calendar?err=nogoogle");
  lab.connect();
  auto summer = lab.google.add_event({{"summary", "Udienza"}, {"start", {{"dateTime", "2025-07-01T10:00:00+02:00"}}},
                                      {"end", {{"dateTime", "2025-07-01T11:00:00+02:00"}}}});
  auto all_day = lab.google.add_event({{"summary", " "}, {"description", "Portare il fascicolo"},
                                       {"start", {{"date", "2025-03-10"}}}, {"end", {{"date", "2025-03-11"}}}});
  // A missing pratica and the value 0 are treated alike, while an unknown number and an unknown
  // Google event have codes of their own.
  struct Refusal {
    testkit::Fields form;
    std::string err;
  } refusals[] = {
      {{{"google_event_id", summer}}, "nopraticaselected"},
      {{{"google_event_id", summer}, {"pratica_id", "0"}}, "nopraticaselected"},
      {{{"google_event_id", summer}, {"pratica_id", "9999"}}, "praticanotfound"},
      {{{"google_event_id", "sconosciuto"}, {"pratica_id", std::to_string(a)}}, "googleeventnotfound"},
  };
  for (const auto& k : refusals)
    EXPECT_EQ(c.post_form("/calendar/link", k.form).header("location"), "/calendar?err=" + k.err);
  // A form without google_event_id is malformed, so it gets a 422 and not a redirect with an error
  // code.
  EXPECT_EQ(c.post_form("/calendar/link", {{"pratica_id", std::to_string(a)}}).status, 422);

  // The blank summary falls back to "Evento Google". The dates carry no time, so the start gets
  // 09:00 and the end 18:00.
  auto r = c.post_form("/calendar/link", {{"google_event_id", all_day}, {"pratica_id", std::to_string(a)}});
  auto e = lab.only_event(a);
  EXPECT_EQ(r.header("location"), base(a) + "/edit?evento_id=" + std::to_string(e.id) + "#eventi");
  EXPECT_EQ(e.titolo, "Evento Google");
  EXPECT_EQ(e.start_dt, "2025-03-10 09:00:00");
  EXPECT_EQ(e.end_dt, "2025-03-11 18:00:00");
  EXPECT_EQ(e.descrizione, "Portare il fascicolo");
  EXPECT_EQ(e.google_event_id, all_day);

  c.post_form("/calendar/link", {{"google_event_id", summer}, {"pratica_id", std::to_string(a)}});
  ASSERT_EQ(lab.events_of(a).size(), 2u);
  EXPECT_EQ(lab.events_of(a)[1].start_dt, "2025-07-01 10:00:00");
  // The event already belongs to a. Afterwards a is back to one event and b has exactly one.
  r = c.post_form("/calendar/link", {{"google_event_id", summer}, {"pratica_id", std::to_string(b)}});
  auto moved = lab.only_event(b);
  EXPECT_EQ(r.header("location"), base(b) + "/edit?evento_id=" + std::to_string(moved.id) + "#eventi");
  EXPECT_EQ(lab.events_of(a).size(), 1u);
  EXPECT_EQ(moved.titolo, "Udienza");
  EXPECT_EQ(moved.end_dt, "2025-07-01 11:00:00");

  auto page = c.get("/calendar");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-google-id=\"" + summer + "\""), std::string::npos);
  // Matches the markup literally, so a change to the order or quoting of the link's attributes
  // fails here even if the page still works.
  EXPECT_NE(page.body.find("href=\"/pratiche/" + std::to_string(b) + "/edit?evento_id=" + std::to_string(moved.id) +
                           "#eventi\">Pratica n. 2</a>"),
            std::string::npos);
  EXPECT_NE(page.body.find("action=\"/calendar/link\""), std::string::npos);
  // The calendar page asks for up to 100 events, where the connection test asks for 10.
  EXPECT_NE(lab.google.lock()->calls.back().find("maxResults=100"), std::string::npos);
}
