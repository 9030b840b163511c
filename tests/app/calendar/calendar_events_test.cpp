// Practice events without Google: the form's reading rules, the conversion
// of Google date-times, the Google body and description, the practice page,
// deletion, the office calendar's feed and the deadline calculator's step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "app/calendar/eventi.h"
#include "app/calendar/models_eventi.h"
#include "app_fixture.h"

using apptest::new_pratica;
using apptest::AppFixture;
using novatrio::PraticaEvento;
using platform::Json;
namespace eventi = novatrio::eventi;

namespace {

// Reads the stored events directly, past the web pages, so a test sees what was really saved. A
// fresh database handle is taken on every call, so earlier results are copies that do not follow
// later changes.
std::vector<PraticaEvento> events_of(AppFixture& f, std::int64_t prid) {
  auto db = f.db();
  return eventi::eventi_of(db, prid);
}

std::string base(std::int64_t prid) { return "/pratiche/" + std::to_string(prid); }

}  // namespace

// The defaults are 09:00 for a start without a time and 18:00 for an end date without one. With no
// usable end date the end equals the start, whatever end time was sent. An event can therefore
// have no length, and the office calendar's feed relies on that.
TEST(EventiForm, StartAndEndFollowTheFallbacks) {
  struct Case {
    testkit::Fields fields;
    std::string start, end;
  } cases[] = {
      {{{"start_date", "2025-03-10"}}, "2025-03-10 09:00:00", "2025-03-10 09:00:00"},
      {{{"start_date", "2025-03-10"}, {"end_date", "2025-03-12"}}, "2025-03-10 09:00:00", "2025-03-12 18:00:00"},
      {{{"start_date", "2025-03-10"}, {"start_time", "14:30"}, {"end_date", "2025-03-10"}, {"end_time", "16:15"}},
       "2025-03-10 14:30:00", "2025-03-10 16:15:00"},
      // An unreadable end, or an end time without an end date, gives the start.
      {{{"start_date", "2025-03-10"}, {"start_time", "11:00"}, {"end_date", "2025-02-30"}}, "2025-03-10 11:00:00",
       "2025-03-10 11:00:00"},
      {{{"start_date", "2025-03-10"}, {"end_time", "12:00"}}, "2025-03-10 09:00:00", "2025-03-10 09:00:00"},
      // An end before the start is accepted as typed.
      {{{"start_date", "2025-03-10"}, {"end_date", "2025-03-01"}, {"end_time", "08:00"}}, "2025-03-10 09:00:00",
       "2025-03-01 08:00:00"},
  };
  AppFixture f;
  auto prid = new_pratica(f, 42);
  auto c = f.signed_in();
  for (const auto& k : cases) {
    testkit::Fields fields = k.fields;
    // The spaces around the title show that it is trimmed before it is stored.
    fields.emplace_back("titolo", "  Udienza  ");
    auto r = c.post_form(base(prid) + "/eventi/add", fields);
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), base(prid) + "/edit#eventi");
    auto list = events_of(f, prid);
    // The single event is read by index just below, so a wrong count has to stop the test first.
    ASSERT_EQ(list.size(), 1u);
    const auto& e = list[0];
    EXPECT_EQ(e.start_dt, k.start);
    EXPECT_EQ(e.end_dt, k.end);
    EXPECT_EQ(e.titolo, "Udienza");
    // An event made while Google is not connected carries no Google id.
    EXPECT_FALSE(e.google_event_id);
    auto db = f.db();
    // The application is shared by all rows of the table. Without this delete and commit the next
    // row would find two events and fail its count.
    db.exec("DELETE FROM pratica_eventi");
    db.commit();
  }
}

// A bad start is refused, unlike a bad end, which falls back to the start. The form answers with a
// redirect and an error mark, while an unknown practice gives 404 and a missing title 422.
TEST(EventiForm, RefusalsStoreNothing) {
  AppFixture f;
  auto prid = new_pratica(f, 7);
  auto other = new_pratica(f, 8);
  auto c = f.signed_in();
  for (const char* bad : {"10/03/2025", "2025-13-01", "domani"}) {
    auto r = c.post_form(base(prid) + "/eventi/add", {{"titolo", "X"}, {"start_date", bad}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), base(prid) + "/edit?err=evento#eventi") << bad;
  }
  auto r = c.post_form(base(prid) + "/eventi/add", {{"titolo", "X"}, {"start_date", "2025-03-10"}, {"start_time", "25:00"}});
  EXPECT_EQ(r.header("location"), base(prid) + "/edit?err=evento#eventi");
  // Checked after all the bad dates and times together, so a single one that slipped through would
  // show.
  EXPECT_TRUE(events_of(f, prid).empty());

  EXPECT_EQ(c.post_form("/pratiche/9999/eventi/add", {{"titolo", "X"}, {"start_date", "2025-03-10"}}).status, 404);
  EXPECT_EQ(c.post_form(base(prid) + "/eventi/add", {{"start_date", "2025-03-10"}}).status, 422);

  // Editing an event of another practice changes nothing.
  c.post_form(base(other) + "/eventi/add", {{"titolo", "Altrui"}, {"start_date", "2025-04-01"}});
  auto foreign = events_of(f, other).at(0);
  // The path names one practice and the id belongs to another. The reply looks like a normal save,
  // so the two checks below are what prove that the other event kept its title and that no copy
  // was made here.
  r = c.post_form(base(prid) + "/eventi/add",
                  {{"evento_id", std::to_string(foreign.id)}, {"titolo", "Preso"}, {"start_date", "2025-05-05"}});
  EXPECT_EQ(r.header("location"), base(prid) + "/edit#eventi");
  EXPECT_EQ(events_of(f, other).at(0).titolo, "Altrui");
  EXPECT_TRUE(events_of(f, prid).empty());
}

// A numeric evento_id turns the add route into an update of the same row. The event count stays at
// one, and the creation time must survive while the other columns are rewritten.
TEST(EventiForm, EditOverwritesAndTheEmptyTextsBecomeNull) {
  AppFixture f;
  auto prid = new_pratica(f, 3);
  auto c = f.signed_in();
  c.post_form(base(prid) + "/eventi/add",
              {{"titolo", "Prima"}, {"start_date", "2025-03-10"}, {"descrizione", "Nota"}, {"luogo", "Aula 3"}});
  auto e = events_of(f, prid).at(0);
  EXPECT_EQ(e.descrizione, "Nota");
  // A text of blanks and an empty text both end up as null, so later code has one test for a
  // missing description or place.
  c.post_form(base(prid) + "/eventi/add", {{"evento_id", std::to_string(e.id)}, {"titolo", "Seconda"},
                                           {"start_date", "2025-03-11"}, {"descrizione", "   "}, {"luogo", ""}});
  auto list = events_of(f, prid);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].titolo, "Seconda");
  EXPECT_EQ(list[0].start_dt, "2025-03-11 09:00:00");
  EXPECT_FALSE(list[0].descrizione);
  EXPECT_FALSE(list[0].luogo);
  EXPECT_EQ(list[0].created_at, e.created_at);

  // A non-numeric evento_id is a new event.
  c.post_form(base(prid) + "/eventi/add", {{"evento_id", "abc"}, {"titolo", "Terza"}, {"start_date", "2025-01-01"}});
  list = events_of(f, prid);
  ASSERT_EQ(list.size(), 2u);
  // The event saved last is listed first because the order follows the start date, 1 January
  // before 11 March, and not the id.
  EXPECT_EQ(list[0].titolo, "Terza");  // earliest first
}

// Follows one practice's page from empty to filled and back, with a second practice alongside to
// show that a URL mixing the two reaches neither form nor data.
TEST(EventiPage, KeysSectionAndDeletion) {
  AppFixture f;
  auto prid = new_pratica(f, 12);
  auto other = new_pratica(f, 13);
  auto c = f.signed_in();
  auto fresh = c.get("/pratiche/new");
  // Events need the id of a stored practice, so the page for a new one shows a hint instead.
  EXPECT_NE(fresh.body.find("Dopo aver creato la pratica"), std::string::npos);
  auto page = c.get(base(prid) + "/edit");
  ASSERT_EQ(page.status, 200);
  // The new-event form offers the default title.
  EXPECT_NE(page.body.find("value=\"|NV|\""), std::string::npos);
  EXPECT_NE(page.body.find("Nessun evento"), std::string::npos);

  c.post_form(base(prid) + "/eventi/add",
              {{"titolo", "Udienza <prima>"}, {"start_date", "2025-06-03"}, {"start_time", "10:30"}});
  c.post_form(base(other) + "/eventi/add", {{"titolo", "Di un'altra"}, {"start_date", "2025-06-03"}});
  auto mine = events_of(f, prid).at(0);
  auto theirs = events_of(f, other).at(0);
  page = c.get(base(prid) + "/edit?evento_id=" + std::to_string(mine.id));
  // The title holds angle brackets on purpose: it must appear escaped, or it would be read as
  // markup.
  EXPECT_NE(page.body.find("Udienza &lt;prima&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("03/06/2025"), std::string::npos);
  // This hidden field makes the next save an edit. If it were missing, saving the loaded event
  // would create a second one.
  EXPECT_NE(page.body.find("name=\"evento_id\" value=\"" + std::to_string(mine.id) + "\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"10:30\""), std::string::npos);
  // Another practice's event is not loaded into the form.
  page = c.get(base(prid) + "/edit?evento_id=" + std::to_string(theirs.id));
  // Without the hidden field the form stays a new-event form, so saving it cannot touch the other
  // practice's event.
  EXPECT_EQ(page.body.find("name=\"evento_id\""), std::string::npos);
  // The apostrophe is searched in its escaped form, because the plain title would not be found
  // even if it were shown.
  EXPECT_EQ(page.body.find("Di un&#39;altra"), std::string::npos);

  // The redirects carry a short code in the query, and the page turns it into a sentence. The
  // codes must match those the routes send, such as err=evento from a refused save.
  for (const auto& [query, text] : std::vector<std::pair<std::string, std::string>>{
           {"?err=evento", "Evento non salvato"},
           {"?google=noservice", "Google Calendar non è collegato"},
           {"?google=nolinked", "Nessun evento di questa pratica è collegato"},
           {"?google_sync=1", "Eventi aggiornati da Google Calendar."}}) {
    EXPECT_NE(c.get(base(prid) + "/edit" + query).body.find(text), std::string::npos) << query;
  }

  // Deleting through another practice's path changes nothing.
  auto r = c.post_form(base(prid) + "/eventi/" + std::to_string(theirs.id) + "/delete", {});
  EXPECT_EQ(r.header("location"), base(prid) + "/edit#eventi");
  // The redirect is the same as after a real deletion, so the stored events are what tells the two
  // apart.
  EXPECT_EQ(events_of(f, other).size(), 1u);
  r = c.post_form(base(prid) + "/eventi/" + std::to_string(mine.id) + "/delete", {});
  EXPECT_EQ(r.header("location"), base(prid) + "/edit#eventi");
  EXPECT_TRUE(events_of(f, prid).empty());

  // Without Google: the pull says so; an unknown practice goes to the list.
  EXPECT_EQ(c.post_form(base(other) + "/eventi/sync_from_google", {}).header("location"),
            base(other) + "/edit?google=noservice#eventi");
  EXPECT_EQ(c.post_form("/pratiche/9999/eventi/sync_from_google", {}).header("location"), "/pratiche");
  // Events go with their practice.
  c.post_form(base(other) + "/delete", {});
  auto db = f.db();
  // The first practice's event was deleted above and the second went with its practice, so the
  // table must be empty. A count above zero would mean an orphaned row.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_eventi"), 0);
}

// The conversion depends on the process's local zone, so the zone is set for the length of the
// test. The offset used is the one in force at the event's instant, not today's: 29 March 21:30 at
// -05:00 is 02:30 UTC on the 30th, after the change to summer time, hence 04:30.
TEST(EventiGoogleTimes, ConvertedToTheServersZoneAtThatInstant) {
  testkit::ScopedTimeZone rome("Europe/Rome");  // the office's zone, in Italy
  // Taken before the conversions and one second early, as the lower bound for the cases that fall
  // back to the current time.
  auto now_before = eventi::to_stored(platform::util::local_now() - std::chrono::seconds(1));
  struct Case {
    std::string json;
    // The hour given to an all-day event: the cases use 9 for a start and 18 for an end, matching
    // the form's own defaults.
    int fallback;
    std::string expected;  // "now" for the current local time
  } cases[] = {
      // Summer time in Italy, whenever the conversion runs.
      {R"({"dateTime": "2025-07-01T10:00:00+02:00"})", 9, "2025-07-01 10:00:00"},
      {R"({"dateTime": "2025-07-01T08:00:00Z"})", 9, "2025-07-01 10:00:00"},
      {R"({"dateTime": "2025-01-15T10:00:00+01:00"})", 9, "2025-01-15 10:00:00"},
      {R"({"dateTime": "2025-01-15T09:00:00Z"})", 9, "2025-01-15 10:00:00"},
      // Another zone's offset, across midnight and the change of time.
      {R"({"dateTime": "2025-03-29T21:30:00-05:00"})", 9, "2025-03-30 04:30:00"},
      {R"({"dateTime": "2025-07-01T10:00:00.250+02:00", "timeZone": "Europe/Rome"})", 9, "2025-07-01 10:00:00"},
      // Unreadable: the first 16 characters as wall-clock time.
      {R"({"dateTime": "2025-07-01T10:00:00+99:99"})", 9, "2025-07-01 10:00:00"},
      // All-day events take the fallback time.
      {R"({"date": "2025-03-10"})", 9, "2025-03-10 09:00:00"},
      {R"({"date": "2025-03-11"})", 18, "2025-03-11 18:00:00"},
      {R"({"dateTime": "rotto", "date": "2025-03-10"})", 9, "2025-03-10 09:00:00"},
      {R"({"date": "2025-03-10T00:00"})", 9, "2025-03-10 00:00:00"},
      {R"({})", 9, "now"},
      {R"({"date": "mai"})", 18, "now"},
  };
  for (const auto& k : cases) {
    std::string got = eventi::google_to_local(Json::parse(k.json), k.fallback);
    if (k.expected == "now") {
      // Comparing texts works because the stored form runs from year to second with fixed widths,
      // so alphabetical order is time order.
      EXPECT_GE(got, now_before) << k.json;
      EXPECT_LE(got, eventi::to_stored(platform::util::local_now() + std::chrono::seconds(1))) << k.json;
    } else {
      EXPECT_EQ(got, k.expected) << k.json;
    }
  }
  // The pull's variant gives nothing for an absent or empty object.
  Json ev = Json::parse(R"({"start": {}, "end": {"date": "2025-03-11"}})");
  // Tells "Google sent no time" apart from "the time is now". A pull can then leave the stored
  // value alone instead of overwriting it with the current time.
  EXPECT_FALSE(eventi::google_to_local_if_any(ev, "start", 9));
  EXPECT_FALSE(eventi::google_to_local_if_any(ev, "missing", 9));
  EXPECT_EQ(eventi::google_to_local_if_any(ev, "end", 18), "2025-03-11 18:00:00");
}

// The body sent to Google always has a summary: the trimmed title, else the practice number, else
// "Evento pratica" when the number is 0. The description carries a practice line, which is added
// when pushing and removed when pulling, so the two directions have to agree on its form.
TEST(EventiGoogleBody, SummaryDescriptionAndTimes) {
  PraticaEvento e;
  e.titolo = "  Udienza  ";
  e.start_dt = "2025-03-10 09:00:00";
  e.end_dt = "2025-03-10 18:00:00";
  Json b = eventi::google_body(e, 42);
  EXPECT_EQ(b["summary"], "Udienza");
  EXPECT_EQ(b["description"], "Pratica n. 42");
  // The time goes out without an offset, so the zone name beside it is needed to fix the instant.
  EXPECT_EQ(b["start"], Json({{"dateTime", "2025-03-10T09:00:00"}, {"timeZone", "Europe/Rome"}}));
  EXPECT_EQ(b["end"]["dateTime"], "2025-03-10T18:00:00");
  EXPECT_FALSE(b.contains("location"));
  e.titolo = " ";
  e.luogo = "Tribunale di Milano";
  e.end_dt.reset();
  b = eventi::google_body(e, 42);
  EXPECT_EQ(b["summary"], "Pratica n. 42");
  EXPECT_EQ(b["location"], "Tribunale di Milano");
  // An event without an end is sent with its start as the end.
  EXPECT_EQ(b["end"]["dateTime"], "2025-03-10T09:00:00");
  b = eventi::google_body(e, 0);
  EXPECT_EQ(b["summary"], "Evento pratica");
  EXPECT_EQ(b["description"], "");

  // The practice line is added after a blank line unless the text already has it as a line of its
  // own. Pushing the same text again therefore does not pile up copies. With number 0 there is no
  // line to add.
  struct Case {
    std::optional<std::string> desc;
    std::int64_t numero;
    std::string pushed;
  } cases[] = {
      {std::nullopt, 42, "Pratica n. 42"},
      {" Portare i documenti ", 42, "Portare i documenti\n\nPratica n. 42"},
      {"Portare i documenti\n\nPratica n. 42", 42, "Portare i documenti\n\nPratica n. 42"},
      {"Pratica n. 42", 42, "Pratica n. 42"},
      // Only a line of its own counts as the practice line.
      {"Rinvio della Pratica n. 42", 42, "Rinvio della Pratica n. 42\n\nPratica n. 42"},
      {"Nota", 0, "Nota"},
  };
  for (const auto& k : cases) EXPECT_EQ(eventi::push_description(k.desc, k.numero), k.pushed) << k.desc.value_or("");

  // The reverse step: practice lines at the end are taken off, repeated ones too, and an empty
  // remainder becomes null. A line that goes on, like "Pratica n. 42 bis", is the user's own text
  // and stays.
  struct Pulled {
    std::string google;
    std::optional<std::string> stored;
  } pulled[] = {
      {"Pratica n. 42", std::nullopt},
      {"  Portare i documenti\n\nPratica n. 42\n", "Portare i documenti"},
      {"Portare i documenti\n\nPratica n. 42\n\nPratica n. 42", "Portare i documenti"},
      {"Riga uno\nRiga due", "Riga uno\nRiga due"},
      {"Pratica n. 42 bis", "Pratica n. 42 bis"},
      {"", std::nullopt},
  };
  for (const auto& k : pulled) EXPECT_EQ(eventi::pulled_description(k.google), k.stored) << k.google;
}

// The feed gathers events across practices and puts the practice number before the title, since
// the office calendar shows them side by side.
TEST(EventiFeed, OfficeCalendarListsEveryPracticeInTheRange) {
  AppFixture f;
  auto a = new_pratica(f, 1), b = new_pratica(f, 2);
  auto c = f.signed_in();
  c.post_form(base(a) + "/eventi/add", {{"titolo", "Udienza"}, {"start_date", "2025-03-10"}, {"end_date", "2025-03-12"}});
  // A title of one blank passes the form, unlike a missing one, and the feed has to find a name
  // for it.
  c.post_form(base(b) + "/eventi/add", {{"titolo", " "}, {"start_date", "2025-03-20"}, {"start_time", "15:00"}});
  c.post_form(base(b) + "/eventi/add", {{"titolo", "Fuori"}, {"start_date", "2025-05-01"}});
  // The plus of the offset is written %2B because a bare plus in a query is read as a space. The
  // range runs to 1 April, so the event of 1 May must be missing.
  auto r = c.get("/calendar/eventi.json?start=2025-03-01T00:00:00%2B01:00&end=2025-04-01T00:00:00%2B02:00");
  ASSERT_EQ(r.status, 200);
  Json list = r.json();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["title"], "n. 1 · Udienza");
  EXPECT_EQ(list[0]["start"], "2025-03-10T09:00:00");
  EXPECT_EQ(list[0]["end"], "2025-03-12T18:00:00");
  // The id is a text in the feed, and the link opens the practice page with that event already
  // loaded in the form.
  EXPECT_EQ(list[0]["url"], base(a) + "/edit?evento_id=" + list[0]["id"].get<std::string>() + "#eventi");
  EXPECT_EQ(list[1]["title"], "n. 2 · Pratica n. 2");  // a blank title
  EXPECT_EQ(list[1]["start"], "2025-03-20T15:00:00");
  EXPECT_FALSE(list[1].contains("end"));  // ends when it starts
  // An event that started before the range but ends in it is shown.
  EXPECT_EQ(c.get("/calendar/eventi.json?start=2025-03-11&end=2025-03-12").json().size(), 1u);
  // The page itself, without Google.
  auto page = c.get("/calendar");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"office-calendar\""), std::string::npos);
  EXPECT_NE(page.body.find("Collega Google Calendar"), std::string::npos);
  EXPECT_NE(page.body.find("/static/vendor/fullcalendar/index.global.min.js"), std::string::npos);
  // A client without a session is redirected, so the feed does not show the office's events to
  // outsiders.
  EXPECT_EQ(f.client().get("/calendar/eventi.json").status, 303);
}

// The calculator's result is stored as an ordinary event: the due date at the default 09:00, with
// the reasoning kept in the description. Counting 18, 19 and 22 April gives a due date of Tuesday
// the 22nd.
TEST(EventiTermini, TheDueDateBecomesAnEventOfThePractice) {
  AppFixture f;
  auto prid = new_pratica(f, 21);
  auto c = f.signed_in();
  auto page = c.get("/utilita/termini");
  EXPECT_NE(page.body.find("Pratica n. 21"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/utilita/termini/evento\""), std::string::npos);
  // Notified on Thursday 17 April 2025, 3 days: Easter Sunday and Monday skipped.
  auto r = c.post_form("/utilita/termini/evento", {{"pratica_id", std::to_string(prid)},
                                                   {"data_notifica", "2025-04-17"},
                                                   {"giorni_termine", "3"},
                                                   {"include_feriale", "false"}});
  ASSERT_EQ(r.status, 303);
  auto list = events_of(f, prid);
  ASSERT_EQ(list.size(), 1u);
  // The new event's id is in the address, so the practice page can point to it. The expected text
  // has to be built from the stored row for that reason.
  EXPECT_EQ(r.header("location"), base(prid) + "/edit?evento_creato=" + std::to_string(list[0].id) + "#eventi");
  EXPECT_EQ(list[0].titolo, "Scadenza termine 3 giorni");
  EXPECT_EQ(list[0].start_dt, "2025-04-22 09:00:00");
  // The description is dereferenced in the next lines, so an empty one must stop the test here.
  ASSERT_TRUE(list[0].descrizione);
  EXPECT_NE(list[0].descrizione->find("dalla notifica del 17/04/2025"), std::string::npos) << *list[0].descrizione;
  EXPECT_NE(list[0].descrizione->find("sospensione feriale"), std::string::npos);
  EXPECT_NE(list[0].descrizione->find("Giorni saltati: 2"), std::string::npos);

  // The code says which part was wrong: "pratica" for an unknown or absent practice, "termine" for
  // an unreadable date or a term of 0. The plain calculator accepts 0 days, but no event is made
  // from it.
  for (const auto& [fields, err] : std::vector<std::pair<testkit::Fields, std::string>>{
           {{{"pratica_id", "9999"}, {"data_notifica", "2025-04-17"}, {"giorni_termine", "3"}}, "pratica"},
           {{{"data_notifica", "2025-04-17"}, {"giorni_termine", "3"}}, "pratica"},
           {{{"pratica_id", std::to_string(prid)}, {"data_notifica", "17/04/2025"}, {"giorni_termine", "3"}}, "termine"},
           {{{"pratica_id", std::to_string(prid)}, {"data_notifica", "2025-04-17"}, {"giorni_termine", "0"}}, "termine"},
       }) {
    EXPECT_EQ(c.post_form("/utilita/termini/evento", fields).header("location"), "/utilita/termini?err=" + err);
  }
  // Still the one event from the first request, so none of the refused posts stored anything.
  EXPECT_EQ(events_of(f, prid).size(), 1u);
}
