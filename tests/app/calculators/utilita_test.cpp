// The calculators over HTTP: the guard, the pages, the JSON replies, the
// error objects and the 422 refusals of missing or mistyped fields.
#include <gtest/gtest.h>

#include "app_fixture.h"

using apptest::AppFixture;
using platform::Json;
using testkit::Fields;

namespace {

// The tests of this suite share one running application, built before the first and destroyed
// after the last. Data a test leaves behind stays visible to the tests that run later, so a new
// test that stores something must clean up or allow for it.
class UtilitaHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new AppFixture(); }
  static void TearDownTestSuite() {
    // The pointer is cleared after the delete so that it does not keep pointing at a destroyed
    // application.
    delete fixture_;
    fixture_ = nullptr;
  }
  // Valid between SetUpTestSuite and TearDownTestSuite. Outside that span it would dereference a
  // null pointer.
  static AppFixture& f() { return *fixture_; }
  // Static because the two suite functions are static and run without a test object. A plain
  // member would also start afresh for each test.
  static AppFixture* fixture_;
};
AppFixture* UtilitaHttp::fixture_ = nullptr;

// A visitor without a session is sent to the login page with 303, not given a 401 or an empty
// page. A new page under /utilita/ should be added to this list, which is the check that the guard
// covers it.
TEST_F(UtilitaHttp, EveryRouteNeedsASignedInUser) {
  auto c = f().client();
  for (const char* path : {"/utilita/", "/utilita/interessi", "/utilita/termini", "/utilita/contributo",
                           "/utilita/spese-legali", "/utilita/codice-fiscale", "/utilita/fine-pena"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("location").value_or(""), "/login") << path;
  }
  // The form is complete, so a field refusal cannot be mistaken for the guard: the redirect shows
  // that the session is checked for posts too.
  auto r = c.post_form("/utilita/contributo/calcola", {{"valore_causa", "1000"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location").value_or(""), "/login");
}

// The needle is mostly the form's target address, which ties the page to the route that answers
// it. The index is tried with and without its closing slash, and both must answer 200.
TEST_F(UtilitaHttp, PagesRenderWithTheirForms) {
  auto c = f().signed_in();
  struct Case {
    const char* path;
    const char* needle;
  } cases[] = {
      {"/utilita/", "/utilita/codice-fiscale"},
      {"/utilita", "/utilita/fine-pena"},
      {"/utilita/interessi", "/utilita/interessi/calcola"},
      {"/utilita/termini", "/utilita/termini/calcola"},
      {"/utilita/contributo", "/utilita/contributo/calcola"},
      {"/utilita/spese-legali", "/utilita/spese-legali/calcola"},
      {"/utilita/codice-fiscale", "/utilita/codice-fiscale/genera"},
      {"/utilita/fine-pena", "Fine pena"},
  };
  for (const auto& p : cases) {
    auto r = c.get(p.path);
    // A page that failed to render has no useful text to search, so the test stops and prints the
    // body.
    ASSERT_EQ(r.status, 200) << p.path << r.body;
    EXPECT_NE(r.body.find(p.needle), std::string::npos) << p.path;
    // The word is compared as UTF-8 bytes, so a page sent in another encoding would fail here.
    EXPECT_NE(r.body.find("Utilità"), std::string::npos) << p.path;
  }
  // The interest page shows both rate tables.
  auto r = c.get("/utilita/interessi");
  // One year of either table is looked up through its data attribute, so the check does not depend
  // on layout or number format.
  EXPECT_NE(r.body.find("data-tasso-legale=\"2023\""), std::string::npos);
  EXPECT_NE(r.body.find("data-tasso-bce=\"2024\""), std::string::npos);
}

// The figures themselves are covered by the direct calculator tests. This one checks what the HTTP
// layer adds: form text turned into numbers, the content type, the status codes and the shape of
// the error object.
TEST_F(UtilitaHttp, InterestReplyAndErrors) {
  auto c = f().signed_in();
  auto r = c.post_form("/utilita/interessi/calcola", {{"capitale", "1000"},
                                                     {"data_inizio", "2023-06-01"},
                                                     {"data_fine", "2024-06-01"},
                                                     {"tipo_interesse", "moratorio"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind with position 0 matches only at the start, so a charset after the type is accepted. A
  // missing header becomes an empty text and fails.
  EXPECT_EQ(r.header("content-type").value_or("").rfind("application/json", 0), 0u);
  Json j = r.json();
  EXPECT_EQ(j["giorni_totali"], 366);
  // The rows are indexed right below, so a reply with another number of them must end the test.
  ASSERT_EQ(j["dettaglio"].size(), 2u);
  EXPECT_EQ(j["dettaglio"][0]["giorni"], 213);
  EXPECT_EQ(j["dettaglio"][1]["giorni"], 153);
  EXPECT_EQ(j["dettaglio"][1]["tasso"], 12.5);
  EXPECT_TRUE(j["capitale"].is_number());

  r = c.post_form("/utilita/interessi/calcola", {{"capitale", "1000"},
                                                {"data_inizio", "2024-01-01"},
                                                {"data_fine", "2024-01-01"},
                                                {"tipo_interesse", "legale"}});
  EXPECT_EQ(r.status, 400);
  // The whole object is compared, which also shows that no partial result is sent along with the
  // error.
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"La data finale deve essere successiva alla data iniziale"})"));

  r = c.post_form("/utilita/interessi/calcola", {{"capitale", "1000"},
                                                {"data_inizio", "01/01/2024"},
                                                {"data_fine", "2024-02-01"},
                                                {"tipo_interesse", "legale"}});
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.json().contains("error"));
  // The wording for an unreadable date is left open. What is fixed is that "error" is the sole
  // member.
  EXPECT_EQ(r.json().size(), 1u);

  // An empty custom rate counts as absent.
  r = c.post_form("/utilita/interessi/calcola", {{"capitale", "1000"},
                                                {"data_inizio", "2024-01-01"},
                                                {"data_fine", "2024-02-01"},
                                                {"tipo_interesse", "personalizzato"},
                                                {"tasso_personalizzato", ""}});
  ASSERT_EQ(r.status, 200);
  // With no rate the custom kind computes at 0 and still answers 200, where a text such as "3%" is
  // refused with 422.
  EXPECT_EQ(r.json()["interessi"], 0.0);

  // A capital too large for any amount is refused, never answered with nulls.
  r = c.post_form("/utilita/interessi/calcola", {{"capitale", "1e308"},
                                                {"data_inizio", "2024-01-01"},
                                                {"data_fine", "2024-12-31"},
                                                {"tipo_interesse", "legale"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"Capitale non valido: sono ammesse al massimo 12 cifre prima della virgola"})"));
}

// Browsers leave an unticked box out of the form and send "on" for a ticked one that has no value.
// An absent field therefore has to behave like "false", and "on", "true" and "1" must mean the
// same.
TEST_F(UtilitaHttp, DeadlineReplyAndTheAugustSwitch) {
  auto c = f().signed_in();
  struct Case {
    const char* feriale;  // nullptr: not sent
    const char* scadenza;
    int saltati;
  } cases[] = {{nullptr, "07/09/2024", 33}, {"false", "07/09/2024", 33}, {"on", "07/08/2024", 2},
               {"true", "07/08/2024", 2},   {"1", "07/08/2024", 2}};
  for (const auto& k : cases) {
    Fields form{{"data_notifica", "2024-07-26"}, {"giorni_termine", "10"}};
    // The field is added only when the case has one, because sending it empty would be a different
    // request from not sending it.
    if (k.feriale) form.push_back({"include_feriale", k.feriale});
    auto r = c.post_form("/utilita/termini/calcola", form);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["data_scadenza"], k.scadenza);
    EXPECT_EQ(j["giorni_festivi_saltati"], k.saltati);
    // The expected flag is derived from the case: true when something was sent and it was not
    // "false". This holds for the five values in the table; a new spelling of false would need
    // this line changed.
    EXPECT_EQ(j["include_feriale"], k.feriale && std::string(k.feriale) != "false");
    EXPECT_EQ(j["giorni_richiesti"], 10);
  }
  auto r = c.post_form("/utilita/termini/calcola", {{"data_notifica", "2024-01-10"}, {"giorni_termine", "150"}});
  ASSERT_EQ(r.status, 200);
  // The cap of 100 detail rows holds over HTTP too, which keeps the reply small for long terms.
  EXPECT_EQ(r.json()["dettaglio"].size(), 100u);

  // A term that would run beyond the year 9999 comes back as a JSON error with status 500, the
  // same form as for the unreadable date below.
  r = c.post_form("/utilita/termini/calcola", {{"data_notifica", "9999-12-01"}, {"giorni_termine", "100"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].is_string());

  r = c.post_form("/utilita/termini/calcola", {{"data_notifica", "26/07/2024"}, {"giorni_termine", "10"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].is_string());
}

// One request per remaining calculator, with the optional fields left out where possible to show
// their defaults: kind "civile", phase "studio" and level "medio".
TEST_F(UtilitaHttp, CourtFeeLegalFeesAndTaxCode) {
  auto c = f().signed_in();
  auto r = c.post_form("/utilita/contributo/calcola", {{"valore_causa", "3000000"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json::parse(R"({"valore_causa":3000000.0,"tipo_causa":"civile","contributo":1686,
                                      "scaglione":{"max":null,"importo":1686}})"));
  r = c.post_form("/utilita/contributo/calcola", {{"valore_causa", "2582.29"}, {"tipo_causa", "lavoro"}});
  // The same value would pay 98 as a civil case as well, so this line shows that the kind is
  // accepted, while the direct bracket test tells the two tables apart.
  EXPECT_EQ(r.json()["contributo"], 98);

  r = c.post_form("/utilita/spese-legali/calcola", {{"valore_causa", "10000"}});
  ASSERT_EQ(r.status, 200);
  Json j = r.json();
  EXPECT_EQ(j["fase"], "studio");
  EXPECT_EQ(j["scaglione"], "medio");
  // 22% of 358.80 is 78.936, so the reply carries amounts already rounded to cents.
  EXPECT_EQ(j["iva"], 78.94);
  EXPECT_EQ(j["totale"], 437.74);

  r = c.post_form("/utilita/codice-fiscale/genera", {{"cognome", "D'Amico"},
                                                    {"nome", "Nicolò"},
                                                    {"sesso", "f"},
                                                    {"data_nascita", "1975-05-15"},
                                                    {"comune_nascita", "f20"}});
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.json();
  // D'Amico gives DMC and Nicolò NLÒ; 15 May for a woman is E55; the place f20 becomes F20X, and
  // the closing X follows.
  EXPECT_EQ(j["codice_fiscale"], "DMCNLÒ75E55F20XX");
  // The input is returned exactly as typed, with its lower case and accents, even though the code
  // above uses the converted forms.
  EXPECT_EQ(j["dati"], Json::parse(R"({"cognome":"D'Amico","nome":"Nicolò","sesso":"f",
                                       "data_nascita":"1975-05-15","comune_nascita":"f20"})"));

  r = c.post_form("/utilita/codice-fiscale/genera", {{"cognome", "Rossi"},
                                                    {"nome", "Mario"},
                                                    {"sesso", "M"},
                                                    {"data_nascita", "01/01/1980"},
                                                    {"comune_nascita", "H501"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].is_string());
}

// Each of the interest, deadline and tax code cases starts from a form that would be accepted and
// changes one field, so the 422 can be traced to that field. A mistyped optional field is refused
// too: "forse" for the August switch does not fall back to false.
TEST_F(UtilitaHttp, MissingOrMistypedFieldsAre422) {
  auto c = f().signed_in();
  const Fields interessi{{"capitale", "1000"}, {"data_inizio", "2024-01-01"}, {"data_fine", "2024-02-01"},
                         {"tipo_interesse", "legale"}};
  const Fields termini{{"data_notifica", "2024-01-01"}, {"giorni_termine", "5"}};
  const Fields cf{{"cognome", "Rossi"}, {"nome", "Mario"}, {"sesso", "M"}, {"data_nascita", "1980-01-01"},
                  {"comune_nascita", "H501"}};
  // Takes the form by value, so the shared base form stays intact for the next case.
  auto without = [](Fields f, const std::string& name) {
    std::erase_if(f, [&](const auto& p) { return p.first == name; });
    return f;
  };
  auto with = [](Fields f, const std::string& name, const std::string& value) {
    // The old value is removed first. Otherwise the field would be sent twice and the outcome
    // would depend on which one the server reads.
    std::erase_if(f, [&](const auto& p) { return p.first == name; });
    f.push_back({name, value});
    return f;
  };
  struct Case {
    std::string path;
    // An empty form is enough for the court fee, since the claim value is its one required field.
    Fields form;
    std::string field;
  } cases[] = {
      {"/utilita/interessi/calcola", without(interessi, "capitale"), "capitale"},
      {"/utilita/interessi/calcola", with(interessi, "capitale", "mille"), "capitale"},
      {"/utilita/interessi/calcola", without(interessi, "data_fine"), "data_fine"},
      {"/utilita/interessi/calcola", without(interessi, "tipo_interesse"), "tipo_interesse"},
      {"/utilita/interessi/calcola", with(interessi, "tasso_personalizzato", "3%"), "tasso_personalizzato"},
      {"/utilita/termini/calcola", without(termini, "giorni_termine"), "giorni_termine"},
      {"/utilita/termini/calcola", with(termini, "giorni_termine", "2.5"), "giorni_termine"},
      {"/utilita/termini/calcola", with(termini, "include_feriale", "forse"), "include_feriale"},
      {"/utilita/termini/calcola", without(termini, "data_notifica"), "data_notifica"},
      {"/utilita/contributo/calcola", {}, "valore_causa"},
      {"/utilita/contributo/calcola", {{"valore_causa", "1.000,50"}}, "valore_causa"},
      {"/utilita/spese-legali/calcola", {{"valore_causa", "abc"}}, "valore_causa"},
      {"/utilita/codice-fiscale/genera", without(cf, "sesso"), "sesso"},
      {"/utilita/codice-fiscale/genera", with(cf, "comune_nascita", ""), "comune_nascita"},
  };
  for (const auto& k : cases) {
    auto r = c.post_form(k.path, k.form);
    EXPECT_EQ(r.status, 422) << k.path << " " << k.field << " " << r.body;
    // The name is searched with its quotes, as it stands in the JSON body, so a longer name that
    // merely contains it does not match.
    EXPECT_NE(r.body.find("\"" + k.field + "\""), std::string::npos) << r.body;
  }
}

}  // namespace
