// Practices and their parties, through the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "app/registry/pratiche.h"
#include "app/core/registry.h"
#include "app_fixture.h"

using apptest::AppFixture;
using novatrio::Persona;
using novatrio::Pratica;
using platform::Json;

namespace {

// Inserts straight through the table mapper, so no route, log entry or hook takes part. The insert
// fills in p.id, and the commit comes before the return so that later requests to the server,
// which use their own sessions, can see the row.
std::int64_t add_persona(AppFixture& f, std::optional<std::string> cognome, std::optional<std::string> nome = {},
                         std::optional<std::string> denominazione = {}) {
  auto db = f.db();
  Persona p;
  p.cognome = std::move(cognome);
  p.nome = std::move(nome);
  p.denominazione = std::move(denominazione);
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

// Stores whatever number it is given, with none of the checks the creation route makes, which is
// how a test can start from -7. A responsabile left out stays null here, whereas the route puts in
// the signed-in user.
std::int64_t add_pratica(AppFixture& f, std::int64_t numero, bool in_corso = true,
                         std::optional<std::int64_t> responsabile = std::nullopt) {
  auto db = f.db();
  Pratica p;
  p.numero = numero;
  p.in_corso = in_corso;
  p.responsabile_id = responsabile;
  novatrio::pratiche_table().insert(db, p);
  db.commit();
  return p.id;
}

// Adds a second user for the tests that need a lawyer other than the signed-in one.
std::int64_t add_user(AppFixture& f, const std::string& email) {
  auto db = f.db();
  novatrio::Utente u;
  u.email = email;
  u.cognome = "Bianchi";
  novatrio::utenti_table().insert(db, u);
  db.commit();
  return u.id;
}

// Puts a party link in place without the add route. The table name has to be joined into the SQL
// because a placeholder can stand only for a value; the two ids are bound.
void link(AppFixture& f, const char* table, std::int64_t pratica, std::int64_t persona) {
  auto db = f.db();
  db.exec(std::string("INSERT INTO ") + table + " (pratica_id, persona_id) VALUES (?, ?)", pratica, persona);
  db.commit();
}

// Runs any query that yields one integer, not just a COUNT: several tests use it to fetch the id
// of the one row they have just made.
std::int64_t count(AppFixture& f, const std::string& sql) {
  auto db = f.db();
  return db.scalar<std::int64_t>(sql);
}

// Reads the stored row afresh in a session of its own. The result of get is dereferenced without a
// test, so the id must exist; the delete test, which expects no row, calls get itself.
Pratica pratica(AppFixture& f, std::int64_t id) {
  auto db = f.db();
  return *novatrio::pratiche_table().get(db, id);
}

// The last log entry with that action: its entity id and details.
std::pair<std::optional<std::int64_t>, Json> last_log(AppFixture& f, const std::string& azione) {
  auto db = f.db();
  // The highest id is the newest entry, so a test that triggers the same action several times sees
  // the last one here and checks how many there were with count().
  auto row = db.query_one("SELECT entita_id, dettagli FROM log_operazioni WHERE azione = ? ORDER BY id DESC LIMIT 1",
                          azione);
  // No entry gives an empty id with JSON null. An entry without details also gives JSON null, so
  // the id is what tells the two apart.
  if (!row) return {std::nullopt, nullptr};
  auto det = row->get<std::optional<std::string>>("dettagli");
  return {row->get<std::optional<std::int64_t>>("entita_id"), det ? Json::parse(*det) : Json(nullptr)};
}

// The suffix carries its own ? or #, as in edit(3, "?err=dup"), which gives
// /pratiche/3/edit?err=dup.
std::string edit(std::int64_t id, const std::string& suffix = {}) {
  return "/pratiche/" + std::to_string(id) + "/edit" + suffix;
}

std::string base(std::int64_t id) { return "/pratiche/" + std::to_string(id); }

// Practice numbers listed by a list page, in order.
std::vector<std::int64_t> listed(AppFixture& f, const std::string& body) {
  std::vector<std::int64_t> out;
  // The custom raw-string delimiter is needed because the pattern itself contains )" and would end
  // a plain raw string early.
  static const std::regex row(R"re(data-practice-id="(\d+)")re");
  // The page carries row ids, and each is turned into its practice number through the database.
  // Nothing is sorted or made unique, so a practice listed twice or out of order shows up in the
  // comparison.
  for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
    out.push_back(pratica(f, std::stoll((*it)[1])).numero);
  return out;
}

std::int64_t id_from_location(const testkit::Reply& r) {
  // For /pratiche/12/edit?created=1 the group yields 12. The pattern is anchored only at the
  // start, so any query or fragment may follow.
  static const std::regex re(R"(^/pratiche/(\d+)/edit)");
  std::smatch m;
  // The header is copied into a named string because the match results point into it and must not
  // outlive it. A missing header becomes an empty string, which does not match, and the function
  // returns 0.
  std::string loc = r.header("location").value_or("");
  if (!std::regex_search(loc, m, re)) return 0;
  return std::stoll(m[1]);
}

}  // namespace

// Checks the rule at three points that must agree: the function itself, the placeholder in the
// form, and the number stored after an empty post. The rule is the highest number plus one, so
// gaps are not filled ({1, 2, 10} gives 11) and -7 gives -6. An empty table gives 1.
TEST(PraticheNumbering, NextNumberFollowsTheHighest) {
  struct Case {
    std::vector<std::int64_t> existing;
    std::int64_t next;
  } cases[] = {{{}, 1}, {{1, 2, 10}, 11}, {{-7}, -6}, {{3}, 4}};
  for (const auto& c : cases) {
    // A fixture for each case, because every case needs a table holding just its own numbers.
    AppFixture f;
    for (auto n : c.existing) add_pratica(f, n);
    {
      // The block ends this session before the requests begin.
      auto db = f.db();
      EXPECT_EQ(novatrio::next_pratica_numero(db), c.next);
    }
    auto s = f.signed_in();
    auto form = s.get("/pratiche/new");
    ASSERT_EQ(form.status, 200);
    // The suggested number is only a placeholder, so a form sent without typing posts no number
    // and leaves the server to pick one at that moment.
    EXPECT_NE(form.body.find("placeholder=\"" + std::to_string(c.next) + "\""), std::string::npos);
    auto r = s.post_form("/pratiche/new", {});
    ASSERT_EQ(r.status, 303);
    std::int64_t id = id_from_location(r);
    EXPECT_EQ(r.header("location"), edit(id, "?created=1"));
    Pratica p = pratica(f, id);
    EXPECT_EQ(p.numero, c.next);
    EXPECT_EQ(p.creato_da_id, 1);
    EXPECT_EQ(p.responsabile_id, 1);  // the signed-in user when none is posted
    EXPECT_TRUE(p.in_corso);
    auto [eid, det] = last_log(f, "crea_pratica");
    EXPECT_EQ(eid, id);
    // The whole object is compared, so a key added to the logged details fails here too.
    EXPECT_EQ(det, Json({{"numero", c.next}}));
  }
}

TEST(PraticheCreate, TypedNumberHooksAndDuplicates) {
  AppFixture f;
  std::vector<std::int64_t> hooked;
  // The hook records each number it is told about. It must be registered before the posts, and it
  // does not fire for the practice 5 added below, which goes straight into the table.
  f.app->pratica_created_hooks.push_back(
      [&hooked](platform::sql::Session&, const Pratica& p) { hooked.push_back(p.numero); });
  add_pratica(f, 5);
  auto s = f.signed_in();
  std::int64_t other = add_user(f, "collega@studio.test");

  // On creation a duplicate gives the form again with status 400 and the typed values kept. The
  // edit route treats the same mistake differently, with a redirect to ?err=dup.
  auto dup = s.post_form("/pratiche/new", {{"numero", "5"}, {"responsabile_id", std::to_string(other)}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find("Numero pratica 5 già esistente."), std::string::npos);
  EXPECT_NE(dup.body.find("value=\"5\""), std::string::npos);  // the posted number is kept
  EXPECT_NE(dup.body.find("<option value=\"" + std::to_string(other) + "\" selected>"), std::string::npos);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 1);
  // A refused creation must not reach the hooks, since they would then act on a practice that does
  // not exist.
  EXPECT_TRUE(hooked.empty());

  // The spaces around the number are trimmed before it is read.
  auto ok = s.post_form("/pratiche/new", {{"numero", " 42 "}, {"responsabile_id", std::to_string(other)}});
  ASSERT_EQ(ok.status, 303);
  Pratica p = pratica(f, id_from_location(ok));
  EXPECT_EQ(p.numero, 42);
  EXPECT_EQ(p.responsabile_id, other);
  EXPECT_EQ(hooked, std::vector<std::int64_t>{42});

  // Text that is no number at all is refused with 422, while a readable number that breaks a rule,
  // such as the duplicate above, gives 400.
  EXPECT_EQ(s.post_form("/pratiche/new", {{"numero", "abc"}}).status, 422);
  // A responsible lawyer that is not a number falls back to the signed-in user.
  auto fallback = s.post_form("/pratiche/new", {{"responsabile_id", "nessuno"}});
  ASSERT_EQ(fallback.status, 303);
  EXPECT_EQ(pratica(f, id_from_location(fallback)).responsabile_id, 1);
  // 42 is the highest number stored, so 43 follows: the refused posts in between have not used up
  // a number.
  EXPECT_EQ(pratica(f, id_from_location(fallback)).numero, 43);
  // A well-formed id that belongs to no user is refused, unlike the text "nessuno" above, which
  // falls back to the signed-in user.
  auto ghost = s.post_form("/pratiche/new", {{"responsabile_id", "999"}});
  EXPECT_EQ(ghost.status, 400);
  // The three are 5, 42 and 43.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 3);
}

// Choosing the next number and storing it must act as one step. If two requests could both read
// the same highest number, both would try to store the same next one, and either a post would fail
// or a number would repeat.
TEST(PraticheCreate, ConcurrentCreationsPickDistinctNumbers) {
  AppFixture f;
  add_pratica(f, 1);
  constexpr int kThreads = 8, kEach = 4;
  std::vector<testkit::Client> clients;
  // All clients sign in before any thread starts, so the threads do nothing but create practices
  // and overlap as much as they can.
  for (int i = 0; i < kThreads; ++i) clients.push_back(f.signed_in());
  // Sized in advance so that each thread appends to its own inner vector. The outer one never
  // grows while they run, so no lock is needed.
  std::vector<std::vector<int>> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) statuses[i].push_back(clients[i].post_form("/pratiche/new", {}).status);
    });
  // The statuses are read only after every thread has ended.
  for (auto& t : threads) t.join();
  for (const auto& v : statuses)
    for (int st : v) EXPECT_EQ(st, 303);
  auto db = f.db();
  std::set<std::int64_t> numbers;
  for (const auto& r : db.query("SELECT numero FROM pratiche")) numbers.insert(r.get<std::int64_t>(0));
  // 8 threads with 4 posts each make 32 practices, and the one added first makes 33. The set drops
  // repeats, so a shared number would leave it smaller.
  EXPECT_EQ(numbers.size(), std::size_t{kThreads * kEach + 1});
  // With 33 different numbers counted up from 1, a highest of 33 also means that none was skipped.
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach + 1);
}

// One post creates the practice, links the person as its client and logs both under an action of
// its own. The persona id travels in the redirect so that the edit page can name the client.
TEST(PraticheCreate, FromPersona) {
  AppFixture f;
  add_pratica(f, 7);
  std::int64_t pid = add_persona(f, "Rossi", "Mario");
  auto s = f.signed_in();
  auto r = s.post_form("/pratiche/create_from_persona/" + std::to_string(pid), {});
  ASSERT_EQ(r.status, 303);
  std::int64_t id = id_from_location(r);
  EXPECT_EQ(r.header("location"), edit(id, "?from_persona=" + std::to_string(pid)));
  EXPECT_EQ(pratica(f, id).numero, 8);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_clienti WHERE pratica_id = " + std::to_string(id) +
                         " AND persona_id = " + std::to_string(pid)),
            1);
  auto [eid, det] = last_log(f, "crea_pratica_da_persona");
  EXPECT_EQ(eid, id);
  EXPECT_EQ(det, Json({{"numero", 8}, {"persona_id", pid}}));
  // Follows the redirect as a browser would; the notice is built from the query and shows the
  // surname first.
  auto page = s.get(*r.header("location"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("creata con cliente Rossi Mario"), std::string::npos);

  auto missing = s.post_form("/pratiche/create_from_persona/999", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), Json({{"detail", "Not Found"}}));
  // Practice 7 and the new 8: the unknown person has left no practice without a client behind.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 2);
}

TEST(PraticheUpdate, HeadDataRules) {
  AppFixture f;
  auto s = f.signed_in();
  std::int64_t a = add_pratica(f, 1), b = add_pratica(f, 2);
  std::int64_t other = add_user(f, "collega@studio.test");
  // The cases run in order on the same practice, and each expected row is the state after that
  // post, whether it was accepted or refused. Moving or adding a case changes what the later ones
  // must expect: the number is 3 from the fourth case on because that one stored it.
  struct Case {
    const char* label;
    testkit::Fields form;
    std::string location;
    std::int64_t numero;
    bool in_corso;
    std::optional<std::int64_t> responsabile;
  } cases[] = {
      {"number of another practice", {{"numero", "2"}, {"in_corso", "1"}}, "?err=dup", 1, true, std::nullopt},
      {"missing number", {{"numero", ""}, {"in_corso", "1"}}, "?err=numero", 1, true, std::nullopt},
      {"own number, ticked, lawyer", {{"numero", "1"}, {"in_corso", "1"}, {"responsabile_id", std::to_string(other)}},
       "?updated=1", 1, true, other},
      {"unticked archives, empty lawyer clears", {{"numero", "3"}, {"responsabile_id", ""}}, "?updated=1", 3, false,
       std::nullopt},
      {"any non-empty value ticks", {{"numero", "3"}, {"in_corso", "no"}, {"responsabile_id", "x"}}, "?updated=1", 3,
       true, std::nullopt},
      {"unknown lawyer", {{"numero", "3"}, {"responsabile_id", "999"}}, "?err=responsabile", 3, true, std::nullopt},
  };
  // A refused post must write nothing at all. The last case shows it: its form has no in_corso,
  // which would archive the practice, yet the row is still open afterwards because the unknown
  // lawyer stopped the whole update.
  for (const auto& c : cases) {
    auto r = s.post_form(edit(a), c.form);
    EXPECT_EQ(r.status, 303) << c.label;
    EXPECT_EQ(r.header("location"), edit(a, c.location)) << c.label;
    Pratica p = pratica(f, a);
    EXPECT_EQ(p.numero, c.numero) << c.label;
    EXPECT_EQ(p.in_corso, c.in_corso) << c.label;
    EXPECT_EQ(p.responsabile_id, c.responsabile) << c.label;
  }
  EXPECT_EQ(pratica(f, b).numero, 2);
  auto [eid, det] = last_log(f, "modifica_pratica");
  EXPECT_EQ(eid, a);
  // These are the values of the fifth case, the last one accepted. The lawyer "x" was read as
  // none, so it is logged as null.
  EXPECT_EQ(det, Json({{"numero", 3}, {"in_corso", true}, {"responsabile_id", nullptr}}));
  // Three of the six cases were accepted; the refused ones leave no log entry.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM log_operazioni WHERE azione = 'modifica_pratica'"), 3);

  // An empty number comes back to the page as ?err=numero, but one that cannot be read as an
  // integer is refused with 422.
  EXPECT_EQ(s.post_form(edit(a), {{"numero", "1.5"}}).status, 422);
  auto unknown = s.post_form(edit(999), {{"numero", "9"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), Json({{"detail", "Not Found"}}));
  EXPECT_EQ(s.get(edit(999)).status, 404);
}

// Two practices share the same people in the same roles, so a delete that went by person instead
// of by practice would also strip the one that is kept.
TEST(PraticheDelete, LogFirstThenEverythingOwned) {
  AppFixture f;
  std::int64_t keep = add_pratica(f, 1), gone = add_pratica(f, 2);
  std::int64_t p1 = add_persona(f, "Rossi"), p2 = add_persona(f, "Verdi");
  auto s = f.signed_in();
  for (std::int64_t pr : {keep, gone}) {
    s.post_form(base(pr) + "/clienti/add", {{"persona_id", std::to_string(p1)}});
    s.post_form(base(pr) + "/controparti/add", {{"persona_id", std::to_string(p2)}});
    s.post_form(base(pr) + "/giudici/add", {{"persona_id", std::to_string(p2)}});
    s.post_form(base(pr) + "/ctu/add", {{"persona_id", std::to_string(p2)}});
  }
  auto db = f.db();
  // Each practice has one link in each table, so the practice id is enough to find it.
  auto link_of = [&](const char* table, std::int64_t pr) {
    return db.scalar<std::int64_t>(std::string("SELECT id FROM ") + table + " WHERE pratica_id = ?", pr);
  };
  // A professional hangs on the link row between practice and party, not on the person, so the
  // path needs the id of that row.
  s.post_form(base(gone) + "/clienti/" + std::to_string(link_of("pratica_clienti", gone)) + "/prof/add",
              {{"professionista_id", std::to_string(p2)}, {"ruolo", "avvocato"}});
  s.post_form(base(gone) + "/controparti/" + std::to_string(link_of("pratica_controparti", gone)) + "/prof/add",
              {{"professionista_id", std::to_string(p1)}, {"ruolo", "consulente"}});

  auto r = s.post_form(base(gone) + "/delete", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/pratiche");
  EXPECT_FALSE(novatrio::pratiche_table().get(db, gone));
  // One row left in each table is the link of the practice that was kept.
  for (const char* t : {"pratica_clienti", "pratica_controparti", "pratica_giudici", "pratica_ctu"})
    EXPECT_EQ(db.scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + t), 1) << t;
  // Both professional links belonged to the deleted practice, so these tables must end up empty; a
  // row left here would point to a link that is gone.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti_prof"), 0);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_controparti_prof"), 0);
  // The log entry outlives the practice and keeps its number, which can no longer be read from the
  // table.
  auto [eid, det] = last_log(f, "elimina_pratica");
  EXPECT_EQ(eid, gone);
  EXPECT_EQ(det, Json({{"numero", 2}}));

  // Deleting again gives the same redirect but adds no second log entry, so a repeated click does
  // no harm.
  auto again = s.post_form(base(gone) + "/delete", {});
  EXPECT_EQ(again.header("location"), "/pratiche");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM log_operazioni WHERE azione = 'elimina_pratica'"), 1);
}

// Filters are combined with AND, and a value that is not recognised counts as no filter. The data
// is laid out so that each wrong reading would give a different list.
TEST(PraticheList, FiltersHoldTogether) {
  AppFixture f;
  auto s = f.signed_in();
  // The query returns the id, not a count. The signed-in user must be 1, since the practices below
  // name 1 as their lawyer and view=mie relies on it.
  ASSERT_EQ(count(f, "SELECT id FROM utenti"), 1);
  std::int64_t other = add_user(f, "collega@studio.test");
  std::int64_t rossi_m = add_persona(f, "Rossi", "Mario"), rossi_l = add_persona(f, "Rossi", "Luca");
  // The two names tell a literal % from a wildcard: as a wildcard, "50%" would also find "Studio
  // 500".
  std::int64_t acme = add_persona(f, {}, {}, "ACME 50% srl"), fifty = add_persona(f, {}, {}, "Studio 500");
  std::int64_t verdi = add_persona(f, "Verdi", "Anna");
  // 1 and 10 are open, 2 and 3 archived; user 1 has 1 and 2, the colleague has 3, and 10 has no
  // lawyer.
  std::int64_t p1 = add_pratica(f, 1, true, 1), p2 = add_pratica(f, 2, false, 1), p3 = add_pratica(f, 3, false, other);
  std::int64_t p10 = add_pratica(f, 10, true, std::nullopt);
  link(f, "pratica_clienti", p1, rossi_m);
  link(f, "pratica_clienti", p1, rossi_l);  // two matching clients: listed once
  link(f, "pratica_controparti", p1, verdi);
  link(f, "pratica_clienti", p2, acme);
  // Rossi is a client in practice 1 and a counterparty in practice 2, so each party filter must
  // look only in its own table.
  link(f, "pratica_controparti", p2, rossi_m);
  link(f, "pratica_clienti", p3, fifty);
  link(f, "pratica_clienti", p10, verdi);
  // In a query + stands for a space and %25 for a percent sign. The case o_5 expects nothing
  // because _ is taken literally; as a wildcard it would match the "o 5" in "Studio 500".
  struct Case {
    std::string query;
    std::vector<std::int64_t> numbers;
  } cases[] = {
      {"", {1, 2, 3, 10}},
      {"?numero=abc", {1, 2, 3, 10}},
      {"?numero=+10", {10}},
      {"?cliente=ross", {1}},
      {"?cliente=50%25", {2}},
      {"?cliente=50", {2, 3}},
      {"?cliente=+ROSSI+", {1}},  // trimmed, A to Z fold
      {"?cliente=0%25+s", {2}},
      {"?cliente=o_5", {}},
      {"?cliente=ro", {1}},
      {"?controparte=rossi", {2}},
      {"?cliente=rossi&controparte=verdi", {1}},
      {"?cliente=verdi&controparte=rossi", {}},
      {"?cliente=&controparte=", {1, 2, 3, 10}},
      {"?stato=in_corso", {1, 10}},
      {"?stato=in_archivio", {2, 3}},
      {"?stato=altro&view=altro", {1, 2, 3, 10}},
      {"?stato=in_archivio&view=mie", {2}},
      {"?view=mie", {1, 2}},
  };
  for (const auto& c : cases) {
    auto r = s.get("/pratiche" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(listed(f, r.body), c.numbers) << c.query;
  }
  // The maps: clients in link order with their labels, counterparties, lawyer.
  auto all = s.get("/pratiche?numero=1").body;
  // Cuts the page at the row of practice 1, so that names shown earlier, for example in the filter
  // form, cannot satisfy the checks. If the row were missing, substr would throw and fail the
  // test.
  auto row = all.substr(all.find("data-practice-id=\"" + std::to_string(p1) + "\""));
  auto first = row.find("Rossi Mario"), second = row.find("Rossi Luca"), cp = row.find("Verdi Anna");
  // Mario was linked first, whereas alphabetical order would put Luca first, so this proves the
  // order of linking.
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second);
  EXPECT_NE(cp, std::string::npos);
  EXPECT_NE(row.find("Novatrio Amministratore"), std::string::npos);
  EXPECT_NE(all.find("value=\"1\""), std::string::npos);  // the filter is shown back
}

// The lookup tries three steps in turn: the exact denominazione, then surname and name split at
// the first space, then a denominazione that contains the text. Within a step the lowest id wins,
// so the order of the inserts below matters.
TEST(PraticheLookup, NameLookupOrder) {
  AppFixture f;
  // Has a lower id than the denominazione "Rossi Mario" and would match by the split, so finding
  // the other one proves which step comes first.
  std::int64_t split = add_persona(f, "Rossi", "Mario");
  std::int64_t exact = add_persona(f, {}, {}, "Rossi Mario");
  std::int64_t studio = add_persona(f, {}, {}, "Studio Rossi & C.");
  std::int64_t verdi = add_persona(f, "Verdi", "Anna Maria");
  add_persona(f, {}, {}, "Rossi Mario");  // same denominazione, higher id
  std::int64_t pct = add_persona(f, {}, {}, "Sconto 10% srl");
  // "verdi anna maria" finds nobody because the split compares case and the containment step looks
  // only at denominazione, which Verdi lacks. "1_%" must find nothing either: read as wildcards it
  // would match the "10%" in the last person's name.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::int64_t> found;
  } cases[] = {
      {"Rossi Mario", exact},       // exact denominazione before the surname split
      {"  Rossi Mario  ", exact},
      {"Rossi", exact},             // no split without a space: the first denominazione containing it
      {"Verdi Anna Maria", verdi},  // split at the first space
      {"Verdi  Anna Maria", verdi},
      {"verdi anna maria", {}},     // exact comparisons are case-sensitive
      {"rossi mario", exact},       // ...but the containment is not
      {"10%", pct},
      {"1_%", {}},
      {"", {}},
      {"   ", {}},
      {std::nullopt, {}},
  };
  // The function is called directly on a session, without the server.
  auto db = f.db();
  for (const auto& c : cases) {
    auto p = novatrio::find_persona_by_nome(db, c.name);
    // Both sides are brought to an optional id, so no match compares as empty and a failure prints
    // the ids.
    EXPECT_EQ(p ? std::optional<std::int64_t>(p->id) : std::nullopt, c.found) << c.name.value_or("(null)");
  }
  (void)split;
  (void)studio;
}

// The four kinds of party follow the same rules, so one loop runs them all; only the path and the
// section to return to differ, judges and ctu sharing #giudiziale.
TEST(PraticheParti, LinksAreIdempotent) {
  AppFixture f;
  std::int64_t pr = add_pratica(f, 1);
  std::int64_t a = add_persona(f, "Rossi"), b = add_persona(f, "Verdi");
  auto s = f.signed_in();
  struct Case {
    std::string path;
    std::string fragment;
  } routes[] = {{"/clienti", "#clienti"}, {"/controparti", "#controparti"}, {"/giudici", "#giudiziale"},
                {"/ctu", "#giudiziale"}};
  for (const auto& r : routes) {
    // The second post repeats the first and must look the same to the user, with no error and no
    // new row.
    for (int i = 0; i < 2; ++i) {
      auto reply = s.post_form(base(pr) + r.path + "/add", {{"persona_id", std::to_string(a)}});
      EXPECT_EQ(reply.status, 303) << r.path;
      EXPECT_EQ(reply.header("location"), edit(pr, r.fragment)) << r.path;
    }
    s.post_form(base(pr) + r.path + "/add", {{"persona_id", std::to_string(b)}});
  }
  // Two rows: one for a in spite of its two posts, and one for b.
  for (const char* t : {"pratica_clienti", "pratica_controparti", "pratica_giudici", "pratica_ctu"})
    EXPECT_EQ(count(f, std::string("SELECT COUNT(*) FROM ") + t), 2) << t;
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_giudici WHERE ruolo IS NOT NULL"), 0);
  // Removing: the link named, once; a missing one changes nothing.
  for (const auto& r : routes) {
    for (int i = 0; i < 2; ++i) {
      // The path names the person, not the link row. The second round finds nothing to remove and
      // still redirects to the same place.
      auto reply = s.post_form(base(pr) + r.path + "/" + std::to_string(a) + "/delete", {});
      EXPECT_EQ(reply.header("location"), edit(pr, r.fragment)) << r.path;
    }
  }
  for (const char* t : {"pratica_clienti", "pratica_controparti", "pratica_giudici", "pratica_ctu"})
    EXPECT_EQ(count(f, std::string("SELECT COUNT(*) FROM ") + t + " WHERE persona_id = " + std::to_string(b)), 1) << t;
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_clienti"), 1);
  // An id that cannot be read and one left out are both refused with 422, unlike an unknown but
  // well-formed id, which gives 404.
  EXPECT_EQ(s.post_form(base(pr) + "/clienti/add", {{"persona_id", "x"}}).status, 422);
  EXPECT_EQ(s.post_form(base(pr) + "/clienti/add", {}).status, 422);
}

// Each route checks that the practice and the person exist before it writes. With a practice that
// does not exist, even a valid client link gives 404; the ?err=pcid redirect is for an existing
// practice that does not own the link.
TEST(PraticheParti, MissingPracticeOrPersonIs404) {
  AppFixture f;
  std::int64_t pr = add_pratica(f, 1), pid = add_persona(f, "Rossi");
  auto s = f.signed_in();
  s.post_form(base(pr) + "/clienti/add", {{"persona_id", std::to_string(pid)}});
  s.post_form(base(pr) + "/controparti/add", {{"persona_id", std::to_string(pid)}});
  // With one link in each table, the query for its id yields a single value.
  std::string pc = std::to_string(count(f, "SELECT id FROM pratica_clienti"));
  std::string pp = std::to_string(count(f, "SELECT id FROM pratica_controparti"));
  std::string person = std::to_string(pid);
  struct Case {
    std::string path;
    testkit::Fields form;
  } cases[] = {
      {"/pratiche/999/clienti/add", {{"persona_id", person}}},
      {base(pr) + "/clienti/add", {{"persona_id", "999"}}},
      {"/pratiche/999/controparti/add", {{"persona_id", person}}},
      {base(pr) + "/controparti/add", {{"persona_id", "999"}}},
      {"/pratiche/999/giudici/add", {{"persona_id", person}}},
      {base(pr) + "/giudici/add", {{"persona_id", "999"}}},
      {"/pratiche/999/ctu/add", {{"persona_id", person}}},
      {base(pr) + "/ctu/add", {{"persona_id", "999"}}},
      {base(pr) + "/clienti/" + pc + "/prof/add", {{"professionista_id", "999"}, {"ruolo", "avvocato"}}},
      {base(pr) + "/controparti/" + pp + "/prof/add", {{"professionista_id", "999"}, {"ruolo", "consulente"}}},
      {"/pratiche/999/clienti/" + pc + "/prof/add", {{"professionista_id", person}, {"ruolo", "avvocato"}}},
      {"/pratiche/999/giudiziale/update", {{"curia", "Tribunale"}}},
  };
  for (const auto& c : cases) {
    auto r = s.post_form(c.path, c.form);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << c.path;
  }
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_clienti_prof") + count(f, "SELECT COUNT(*) FROM pratica_giudici"), 0);
}

// A professional is accepted when the link belongs to the practice in the path and the role is
// exactly "avvocato" or "consulente". Breaking either rule brings the user back to the page with
// an error code and stores nothing.
TEST(PraticheParti, ProfessionalRules) {
  AppFixture f;
  std::int64_t pr = add_pratica(f, 1), other = add_pratica(f, 2);
  std::int64_t client = add_persona(f, "Rossi"), lawyer = add_persona(f, "Neri", "Avv."), cp = add_persona(f, "Verdi");
  auto s = f.signed_in();
  s.post_form(base(pr) + "/clienti/add", {{"persona_id", std::to_string(client)}});
  // The same client is in both practices, so only the id of the link row, not the person, can show
  // which practice it belongs to.
  s.post_form(base(other) + "/clienti/add", {{"persona_id", std::to_string(client)}});
  s.post_form(base(pr) + "/controparti/add", {{"persona_id", std::to_string(cp)}});
  s.post_form(base(other) + "/controparti/add", {{"persona_id", std::to_string(cp)}});
  auto id_in = [&](const char* table, std::int64_t p) {
    return std::to_string(count(f, std::string("SELECT id FROM ") + table + " WHERE pratica_id = " + std::to_string(p)));
  };
  std::string pc = id_in("pratica_clienti", pr), foreign_pc = id_in("pratica_clienti", other);
  std::string pp = id_in("pratica_controparti", pr), foreign_pp = id_in("pratica_controparti", other);
  std::string who = std::to_string(lawyer);
  // The row counts build up from case to case, so the order matters. The same professional may
  // hold both roles on one link, which gives two rows, but the same link, professional and role
  // together are stored once.
  struct Case {
    std::string path, ruolo, location;
    std::int64_t client_rows, counterparty_rows;  // after the post
  } cases[] = {
      {"/clienti/" + pc, "avvocato", "#clienti", 1, 0},
      {"/clienti/" + pc, "consulente", "#clienti", 2, 0},
      {"/clienti/" + pc, "avvocato", "#clienti", 2, 0},  // the same triple again
      {"/clienti/" + pc, "giudice", "?err=ruolo#clienti", 2, 0},
      {"/clienti/" + pc, "", "?err=ruolo#clienti", 2, 0},
      {"/clienti/" + foreign_pc, "avvocato", "?err=pcid#clienti", 2, 0},
      {"/clienti/999", "avvocato", "?err=pcid#clienti", 2, 0},
      {"/controparti/" + pp, "avvocato", "#controparti", 2, 1},
      {"/controparti/" + pp, "avvocato", "#controparti", 2, 1},
      {"/controparti/" + foreign_pp, "consulente", "?err=ppid#controparti", 2, 1},
      {"/controparti/" + pp, "Avvocato", "?err=ruolo#controparti", 2, 1},
  };
  for (const auto& c : cases) {
    auto r = s.post_form(base(pr) + c.path + "/prof/add", {{"professionista_id", who}, {"ruolo", c.ruolo}});
    EXPECT_EQ(r.status, 303) << c.path << " " << c.ruolo;
    EXPECT_EQ(r.header("location"), edit(pr, c.location)) << c.path << " " << c.ruolo;
    // Both tables are counted after every post, so a row written on the wrong side is noticed.
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_clienti_prof"), c.client_rows) << c.path << " " << c.ruolo;
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_controparti_prof"), c.counterparty_rows) << c.path;
  }
  // Removing a professional link by its id alone.
  std::string prof = std::to_string(count(f, "SELECT MIN(id) FROM pratica_clienti_prof"));
  auto r = s.post_form(base(pr) + "/clienti/prof/" + prof + "/delete", {});
  EXPECT_EQ(r.header("location"), edit(pr, "#clienti"));
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_clienti_prof"), 1);
  // An unknown link id redirects as usual and leaves the one counterparty row in place.
  r = s.post_form(base(pr) + "/controparti/prof/999/delete", {});
  EXPECT_EQ(r.header("location"), edit(pr, "#controparti"));
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratica_controparti_prof"), 1);
}

TEST(PraticheParti, RemovingAClientTakesOnlyItsProfessionals) {
  AppFixture f;
  std::int64_t pr = add_pratica(f, 1);
  std::int64_t c1 = add_persona(f, "Rossi"), c2 = add_persona(f, "Verdi"), lawyer = add_persona(f, "Neri");
  auto s = f.signed_in();
  for (auto c : {c1, c2}) s.post_form(base(pr) + "/clienti/add", {{"persona_id", std::to_string(c)}});
  // Removal goes by person, so having the same person on both sides shows whether removing the
  // client also touches the counterparty.
  s.post_form(base(pr) + "/controparti/add", {{"persona_id", std::to_string(c1)}});  // also counterparty
  auto db = f.db();
  for (auto c : {c1, c2}) {
    auto lid = db.scalar<std::int64_t>("SELECT id FROM pratica_clienti WHERE persona_id = ?", c);
    for (const char* ruolo : {"avvocato", "consulente"})
      s.post_form(base(pr) + "/clienti/" + std::to_string(lid) + "/prof/add",
                  {{"professionista_id", std::to_string(lawyer)}, {"ruolo", ruolo}});
  }
  auto cpl = db.scalar<std::int64_t>("SELECT id FROM pratica_controparti");
  s.post_form(base(pr) + "/controparti/" + std::to_string(cpl) + "/prof/add",
              {{"professionista_id", std::to_string(lawyer)}, {"ruolo", "avvocato"}});
  // Two clients with two roles each. This is asserted because the counts after the removal mean
  // nothing unless all four rows were there.
  ASSERT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti_prof"), 4);

  s.post_form(base(pr) + "/clienti/" + std::to_string(c1) + "/delete", {});
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti"), 1);
  // The join counts only rows whose client link still exists and belongs to the second client.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti_prof p JOIN pratica_clienti l ON "
                                    "l.id = p.pratica_cliente_id WHERE l.persona_id = ?",
                                    c2),
            2);
  // The total is needed as well: professionals left behind by the removed client would not show up
  // in the join above, but they would here.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_clienti_prof"), 2);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_controparti_prof"), 1);
}

TEST(PraticheParti, CourtDataParsing) {
  AppFixture f;
  std::int64_t pr = add_pratica(f, 1);
  // All cases write to the same practice, one after the other. The amount may use Italian
  // separators, so "1.500" is 1500 and "25.000,00" is 25000. The two rg fields take a plain
  // integer, and "1500,00" or "2024/25" is stored as null without an error. A sign is accepted, as
  // -3 shows.
  struct Case {
    testkit::Fields form;
    std::optional<std::string> curia;
    std::optional<std::int64_t> valore, rg_numero, rg_anno;
  } cases[] = {
      {{{"curia", "  Tribunale di Milano "}, {"valore_causa", " 25000 "}, {"rg_numero", "1234"}, {"rg_anno", "2024/25"}},
       "Tribunale di Milano", 25000, 1234, std::nullopt},
      {{{"curia", "Corte d'Appello"}, {"valore_causa", "1.500"}, {"rg_numero", "1500,00"}, {"rg_anno", "2024"}},
       "Corte d'Appello", 1500, std::nullopt, 2024},
      {{{"curia", "   "}, {"valore_causa", ""}, {"rg_numero", ""}, {"rg_anno", "-3"}}, std::nullopt, std::nullopt,
       std::nullopt, -3},
      {{{"valore_causa", "25.000,00"}}, std::nullopt, 25000, std::nullopt, std::nullopt},
      {{{"valore_causa", "1500"}}, std::nullopt, 1500, std::nullopt, std::nullopt},  // left-out fields are cleared
  };
  auto s = f.signed_in();
  for (const auto& c : cases) {
    // The post replaces all four fields together, so every field is compared after each case and
    // an old value that survived would be seen.
    auto r = s.post_form(base(pr) + "/giudiziale/update", c.form);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), edit(pr, "?giudiziale=ok"));
    Pratica p = pratica(f, pr);
    EXPECT_EQ(p.curia, c.curia);
    EXPECT_EQ(p.valore_causa, c.valore);
    EXPECT_EQ(p.rg_numero, c.rg_numero);
    EXPECT_EQ(p.rg_anno, c.rg_anno);
  }
  auto [eid, det] = last_log(f, "modifica_pratica_giudiziale");
  EXPECT_EQ(eid, pr);
  EXPECT_EQ(det, Json({{"curia", nullptr}, {"valore_causa", 1500}, {"rg_numero", nullptr}, {"rg_anno", nullptr}}));
  // One entry for each of the five cases, including those where an rg field was read as null.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM log_operazioni WHERE azione = 'modifica_pratica_giudiziale'"), 5);
  // A value that cannot be read, or is not whole euros, refuses the post and changes nothing.
  for (const char* valore : {"abc", "99999999999999999999", "1500,50"}) {
    auto r = s.post_form(base(pr) + "/giudiziale/update", {{"valore_causa", valore}, {"curia", "Tribunale"}});
    EXPECT_EQ(r.status, 400) << valore;
    EXPECT_NE(r.body.find("Valore"), std::string::npos) << r.body;
    EXPECT_EQ(pratica(f, pr).valore_causa, 1500) << valore;
    // The curia in the post is valid, yet it stays null as the last case left it: one bad field
    // stops the whole update.
    EXPECT_EQ(pratica(f, pr).curia, std::nullopt) << valore;
  }
  // Still five, so the refused posts were not logged.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM log_operazioni WHERE azione = 'modifica_pratica_giudiziale'"), 5);
}

TEST(PratichePage, ShowsPartiesInOrderAndNotices) {
  AppFixture f;
  std::int64_t pr = add_pratica(f, 12);
  // In each pair the one linked first comes last in the alphabet, so link order and surname order
  // give opposite results and the page shows which was used.
  std::int64_t zeta = add_persona(f, "Zeta", "Carlo"), alfa = add_persona(f, "Alfa", "Bruno");
  std::int64_t avv_b = add_persona(f, "Bruni", "Paola"), avv_a = add_persona(f, "Amato", "Luigi");
  std::int64_t judge_z = add_persona(f, "Zanni", "Giudice"), judge_a = add_persona(f, "Abate", "Giudice");
  auto s = f.signed_in();
  for (auto c : {zeta, alfa}) s.post_form(base(pr) + "/clienti/add", {{"persona_id", std::to_string(c)}});
  for (auto j : {judge_z, judge_a}) s.post_form(base(pr) + "/giudici/add", {{"persona_id", std::to_string(j)}});
  // The lawyers are attached to Zeta's link row, so its id is needed for the path.
  std::string lid = std::to_string(count(f, "SELECT id FROM pratica_clienti WHERE persona_id = " + std::to_string(zeta)));
  for (auto a : {avv_b, avv_a})
    s.post_form(base(pr) + "/clienti/" + lid + "/prof/add", {{"professionista_id", std::to_string(a)}, {"ruolo", "avvocato"}});

  auto page = s.get(edit(pr));
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  // Gives the position of a text in the page, so that order on the page can be compared as
  // numbers.
  auto pos = [&b](const std::string& s) { return b.find(s); };
  for (const char* section : {"id=\"clienti\"", "id=\"controparti\"", "id=\"giudiziale\"", "id=\"eventi\""})
    EXPECT_NE(pos(section), std::string::npos) << section;
  // Clients in link order; lawyers and judges by surname.
  EXPECT_LT(pos("Zeta Carlo"), pos("Alfa Bruno"));
  EXPECT_LT(pos("Amato Luigi"), pos("Bruni Paola"));
  EXPECT_LT(pos("Abate Giudice"), pos("Zanni Giudice"));
  EXPECT_NE(pos("/pratiche/" + std::to_string(pr) + "/clienti/" + lid + "/prof/add"), std::string::npos);
  EXPECT_NE(pos("data-confirm="), std::string::npos);

  // The redirects of the other routes carry only a short code, and the page turns it into a
  // sentence. The apostrophe in the ?err=dup text is expected as &#39; because the page escapes
  // it.
  struct Notice {
    std::string query, text;
  } notices[] = {{"?created=1", "Pratica n. 12 creata."},
                 {"?updated=1", "Dati della pratica salvati."},
                 {"?err=dup", "appartiene già a un&#39;altra pratica"},
                 {"?err=numero", "Indica il numero della pratica."},
                 {"?err=ruolo", "avvocato o consulente"},
                 {"?err=pcid", "Il cliente indicato non appartiene a questa pratica."},
                 {"?err=ppid", "La controparte indicata non appartiene a questa pratica."},
                 {"?giudiziale=ok", "Dati giudiziali salvati."},
                 {"?msg=nofile", "Nessun file selezionato"}};
  for (const auto& n : notices) {
    auto r = s.get(edit(pr, n.query));
    EXPECT_EQ(r.status, 200) << n.query;
    EXPECT_NE(r.body.find(n.text), std::string::npos) << n.query;
  }
  // A client that has not signed in is redirected and does not get the page.
  EXPECT_EQ(f.client().get(edit(pr)).status, 303);  // guarded
}

TEST(PraticheApi, PersonSearchIsBounded) {
  AppFixture f;
  {
    auto db = f.db();
    for (int i = 0; i < 30; ++i) {
      Persona p;
      p.cognome = "Rossi";
      // Starting at 100 keeps all numbers at three digits, so alphabetical order and insertion
      // order agree and Nome100 comes first either way.
      p.nome = "Nome" + std::to_string(100 + i);
      novatrio::persone_table().insert(db, p);
    }
    Persona pct;
    pct.denominazione = "Sconti 50% spa";
    novatrio::persone_table().insert(db, pct);
    Persona other;
    other.denominazione = "Studio 500";
    novatrio::persone_table().insert(db, other);
    db.commit();
  }
  auto s = f.signed_in();
  // At most 20 of the 30 Rossi come back, also when the query is empty. Words match in either
  // order, and %25 decodes to a literal percent sign, so "50%" leaves out "Studio 500" while "50"
  // finds both.
  struct Case {
    std::string q;
    std::size_t n;
    std::string first;
  } cases[] = {
      {"ross", 20, "Rossi Nome100"},
      {"rossi%20nome105", 1, "Rossi Nome105"},
      {"nome105+rossi", 1, "Rossi Nome105"},
      {"50%25", 1, "Sconti 50% spa"},
      {"50", 2, "Sconti 50% spa"},
      {"", 20, "Rossi Nome100"},
      {"zzz", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = s.get("/pratiche/api/persone?q=" + c.q);
    ASSERT_EQ(r.status, 200) << c.q;
    Json j = r.json();
    ASSERT_TRUE(j.is_array());
    EXPECT_EQ(j.size(), c.n) << c.q;
    // The search that finds nobody returns an empty array, which has no first element to look at.
    if (c.n) {
      EXPECT_EQ(j[0]["label"], c.first) << c.q;
      EXPECT_TRUE(j[0]["id"].is_number_integer());
    }
  }
  // The JSON route is guarded like the pages: without a sign-in it answers with a redirect, not
  // with data.
  EXPECT_EQ(f.client().get("/pratiche/api/persone?q=ross").status, 303);
}

// Numbers past the highest one a practice may carry never make the next
// automatic number overflow or every later creation fail.
TEST(PraticheNumbering, TypedNumbersStayInRangeAndTheLastOneIsRefusedCleanly) {
  AppFixture f;
  auto s = f.signed_in();
  // 999999999 must stay last because it is accepted and uses up the range. 9223372036854775807 is
  // the largest signed 64-bit value, so it can still be read and is refused by the range check
  // with 400, not as unreadable with 422.
  struct Case {
    std::string numero;
    int status;
  } cases[] = {{"0", 400}, {"-5", 400}, {"1000000000", 400}, {"9223372036854775807", 400}, {"999999999", 303}};
  for (const auto& k : cases) {
    auto r = s.post_form("/pratiche/new", {{"numero", k.numero}});
    EXPECT_EQ(r.status, k.status) << k.numero;
    if (k.status == 400) {
      EXPECT_NE(r.body.find("Il numero della pratica deve essere un numero intero da 1 a 999.999.999."),
                std::string::npos);
    }
  }
  // Only 999999999 was stored.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 1);
  // 999999999 taken: no automatic number is left, said plainly, nothing stored.
  auto r = s.post_form("/pratiche/new", {});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Non ci sono più numeri di pratica disponibili"), std::string::npos);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 1);
  // Editing a practice to an out-of-range number is refused as a bad number.
  std::int64_t id = add_pratica(f, 5);
  // The edit route reports the range error by its redirect code, where creation shows the form
  // again with 400. The number 5 must still be there afterwards.
  r = s.post_form(edit(id), {{"numero", "9223372036854775807"}});
  EXPECT_EQ(r.header("location"), edit(id, "?err=numero"));
  EXPECT_EQ(pratica(f, id).numero, 5);
}

// 10,000 practices: the first chunk at once and small, the others as the
// page asks for them, every matching practice once, by number, with the
// total always shown and the filters kept from chunk to chunk.
TEST(PraticheList, LongListsComeInChunksInTheirOrder) {
  AppFixture f;
  auto s = f.signed_in();
  std::int64_t client = add_persona(f, "Rossi", "Mario");
  {
    auto db = f.db();
    // All the rows go in under one transaction, closed by the commit below, instead of 10,000
    // separate ones.
    db.begin_write();
    for (int i = 0; i < 10000; ++i) {
      Pratica p;
      // The numbers run from 20000 down to 2, so listing by id instead of by number would come out
      // exactly reversed.
      p.numero = 20000 - 2 * i;  // stored in the opposite order of the list's
      p.in_corso = i % 4 != 0;
      p.responsabile_id = 1;
      novatrio::pratiche_table().insert(db, p);
      // Gives the client to 200 practices, at i = 0, 50, 100 and so on.
      if (i % 50 == 0) db.exec("INSERT INTO pratica_clienti (pratica_id, persona_id) VALUES (?, ?)", p.id, client);
    }
    db.commit();
  }
  static const std::regex row(R"re(data-practice-id="(\d+)")re"), more(R"re(data-next="([^"]+)")re");
  // Loads the list as the page does, following data-next until a chunk has none, and returns the
  // ids in the order they were seen. Size and time are passed back for the first chunk alone.
  auto walk = [&](const std::string& query, std::size_t& first_size, double& first_ms) {
    std::vector<std::int64_t> ids;
    auto t0 = std::chrono::steady_clock::now();
    auto first = s.get("/pratiche" + query);
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(first.status, 200) << query;
    first_size = first.body.size();
    std::string body = first.body;
    // The limit ends the walk if a chunk keeps pointing to a next one; the list would then come
    // out with the wrong number of ids and fail the checks below.
    for (int chunk = 0; chunk < 100; ++chunk) {
      for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
        ids.push_back(std::stoll((*it)[1]));
      std::smatch next;
      if (!std::regex_search(body, next, more)) break;
      // The address sits in an HTML attribute, so its &amp; must become & again before it is
      // requested. It is copied into url before body is replaced, because the match points into
      // body.
      std::string url = std::regex_replace(next[1].str(), std::regex("&amp;"), "&");
      auto r = s.get(url + "&parte=righe");
      EXPECT_EQ(r.status, 200) << url;
      EXPECT_EQ(r.body.find("<html"), std::string::npos) << "rows only";
      body = r.body;
    }
    return ids;
  };
  std::size_t size = 0;
  double ms = 0;
  auto all = walk("", size, ms);
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 10000u) << "each practice once";
  std::vector<std::int64_t> numbers;
  // Works the number out from the id and saves 10,000 lookups. It relies on ids starting at 1 in
  // insertion order: id 1 gives 20000 and id 10000 gives 2.
  for (auto id : all) numbers.push_back(20000 - 2 * (id - 1));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "by number";
  EXPECT_LT(size, 300u * 1024);
  EXPECT_LT(ms, 2000) << "first chunk";  // a few milliseconds in a release build
  auto page = s.get("/pratiche").body;
  EXPECT_NE(page.find("10000 pratiche"), std::string::npos);

  auto open_with_client = walk("?stato=in_corso&cliente=rossi", size, ms);
  // With i = 50k, i is divisible by 4 when k is even, and those practices are archived. Of the 200
  // with the client, the 100 with odd k remain open. Reaching all of them also shows that the
  // filters are kept in the next addresses.
  EXPECT_EQ(open_with_client.size(), 100u);  // every 50th has the client, every other one of them open
  EXPECT_NE(s.get("/pratiche?stato=in_corso&cliente=rossi").body.find("100 pratiche"), std::string::npos);
  // da says how many rows to skip, so after 9999 of 10,000 one row is left, while the total shown
  // must still be that of the whole list.
  auto later = s.get("/pratiche?da=9999");
  EXPECT_NE(later.body.find("10000 pratiche"), std::string::npos) << "the total also on a later chunk";
  EXPECT_EQ(listed(f, later.body).size(), 1u);
}
