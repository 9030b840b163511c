// Refusals as a person meets them in the browser (an Italian page in the
// site layout, same status) and as scripts and other programs meet them
// (the JSON detail, unchanged).
#include <gtest/gtest.h>

#include "app/core/error_pages.h"
#include "app_fixture.h"
#include "platform/http/form.h"

using apptest::AppFixture;

namespace {

const testkit::Fields kBrowser = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
const testkit::Fields kScript = {{"Accept", "application/json"}};

std::string main_part(const std::string& html) {
  auto from = html.find("<main"), to = html.find("</main>");
  return from == std::string::npos || to == std::string::npos ? "" : html.substr(from, to - from);
}

struct Case {
  const char* name;
  const char* method;
  const char* target;
  testkit::Fields form;
  int status;
  const char* page_text;  // in the page's message box
  const char* json;       // the body a JSON caller gets
  const char* content_type = nullptr;  // with raw_body, instead of the form
  const char* raw_body = "";
};

}  // namespace

TEST(ErrorPages, BrowsersGetAnItalianPageAndScriptsTheJsonDetail) {
  AppFixture f;
  auto c = f.signed_in();
  const Case cases[] = {
      {"missing person", "GET", "/persone/999/edit", {}, 404, "L&#39;elemento richiesto non esiste",
       R"({"detail":"Not Found"})"},
      {"missing practice", "GET", "/pratiche/999/edit", {}, 404, "L&#39;elemento richiesto non esiste",
       R"({"detail":"Not Found"})"},
      {"no such page", "GET", "/nessuna/pagina", {}, 404, "L&#39;elemento richiesto non esiste",
       R"({"detail":"Not Found"})"},
      {"mistyped number", "POST", "/pratiche/new", {{"numero", "abc"}}, 422,
       "Il campo «Numero» deve essere un numero intero.",
       R"({"detail":[{"loc":["body","numero"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})"},
      {"missing required field", "POST", "/pratiche/1/clienti/add", {}, 422, "Il campo «Persona» è obbligatorio.",
       R"({"detail":[{"loc":["body","persona_id"],"msg":"Field required","type":"missing"}]})"},
      {"address that is no number", "GET", "/persone/abc/edit", {}, 422,
       "L&#39;indirizzo della pagina non è valido: «abc» non è un numero.",
       R"({"detail":[{"loc":["path","pid"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})"},
      {"wrong method", "GET", "/persone/1/delete", {}, 405, "Questa operazione non si può eseguire",
       R"({"detail":"Method Not Allowed"})"},
      {"too much posted", "POST", "/persone/new", {{"note", std::string(2u << 20, 'x')}}, 413,
       "I dati inviati sono troppo grandi.", R"({"detail":"Request Entity Too Large"})"},
      // The server's own causes, in the application's words.
      {"empty multipart body", "POST", "/persone/new", {}, 400, "Corpo multipart vuoto",
       R"({"detail":"Corpo multipart vuoto"})", "multipart/form-data; boundary=b"},
      {"multipart without boundary", "POST", "/persone/new", {}, 400, "Confine multipart mancante",
       R"({"detail":"Confine multipart mancante"})", "multipart/form-data", "--b\r\n"},
  };
  for (const auto& k : cases) {
    std::string body = k.content_type ? k.raw_body : platform::http::urlencode(k.form);
    std::string type = k.content_type ? k.content_type : body.empty() ? "" : "application/x-www-form-urlencoded";
    auto ask = [&](const testkit::Fields& headers) { return c.request(k.method, k.target, body, type, headers); };
    auto page = ask(kBrowser);
    EXPECT_EQ(page.status, k.status) << k.name;
    EXPECT_EQ(page.header("content-type").value_or("").rfind("text/html", 0), 0u) << k.name;
    std::string shown = main_part(page.body);
    EXPECT_NE(shown.find(k.page_text), std::string::npos) << k.name << ": " << shown;
    EXPECT_EQ(shown.find("\"detail\""), std::string::npos) << k.name;
    EXPECT_NE(page.body.find("nav class=\"navbar"), std::string::npos) << k.name << ": the menu is missing";
    EXPECT_NE(shown.find("id=\"error-back\""), std::string::npos) << k.name << ": no way back";

    auto json = ask(kScript);
    EXPECT_EQ(json.status, k.status) << k.name;
    EXPECT_EQ(json.body, k.json) << k.name;
    auto plain = ask({});  // no Accept at all, as many programs send
    EXPECT_EQ(plain.body, k.json) << k.name;
  }
}

TEST(ErrorPages, ScriptCallsAndTheProgrammingInterfaceStayJson) {
  AppFixture f;
  auto c = f.signed_in();
  const std::pair<const char*, testkit::Fields> cases[] = {
      {"/persone/999/edit", {{"Accept", "text/html"}, {"X-Requested-With", "XMLHttpRequest"}}},
      {"/api/v1/persone/999", kBrowser},
      {"/api/nessuna", kBrowser},
  };
  for (const auto& [target, headers] : cases) {
    auto r = c.get(target, headers);
    EXPECT_EQ(r.header("content-type").value_or("").rfind("application/json", 0), 0u) << target << ": " << r.body;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << target;
  }
}

TEST(ErrorPages, RefusalsOfTheGuardAndOfHandlersAreShownToo) {
  AppFixture f;
  {
    auto db = f.db();
    novatrio::Utente u;
    u.email = "collega@studio.test";
    u.password_hash = novatrio::hash_password("Collega-123");
    novatrio::utenti_table().insert(db, u);
    db.commit();
  }
  auto colleague = f.signed_in("collega@studio.test", "Collega-123");
  auto refused = colleague.get("/contabilita/email_config", kBrowser);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(main_part(refused.body).find("Accesso non autorizzato."), std::string::npos);
  EXPECT_EQ(colleague.get("/contabilita/email_config").body, R"({"detail":"Accesso non autorizzato."})");

  // A handler that fails: the page says so without the failure's own text.
  f.router.get("/prova/guasto", [](platform::web::Request&) -> platform::web::Response {
    throw std::runtime_error("segreto interno");
  });
  auto broken = colleague.get("/prova/guasto", kBrowser);
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(main_part(broken.body).find("errore imprevisto"), std::string::npos);
  EXPECT_EQ(broken.body.find("segreto interno"), std::string::npos);
  EXPECT_EQ(colleague.get("/prova/guasto").body, R"({"detail":"Internal Server Error"})");

  // Someone not signed in meets the page without the menu.
  auto anonymous = f.client().get("/nessuna/pagina", kBrowser);
  EXPECT_EQ(anonymous.status, 404);
  EXPECT_EQ(anonymous.body.find("nav class=\"navbar"), std::string::npos);
  EXPECT_NE(anonymous.body.find("Pagina non trovata"), std::string::npos);
}

// A cause and the server's reply under it (a failed mail) stay two lines.
TEST(ErrorPages, ADetailOfSeveralLinesGivesOneMessageALine) {
  platform::web::Request req;
  const platform::Json one = "Una riga.";
  const platform::Json several = "L'email non è stata inviata.\nIl server ha rifiutato.\n\nRisposta del server: 550 x";
  EXPECT_EQ(novatrio::error_messages({req, nullptr, 500, one}), std::vector<std::string>{"Una riga."});
  EXPECT_EQ(novatrio::error_messages({req, nullptr, 500, several}),
            (std::vector<std::string>{"L'email non è stata inviata.", "Il server ha rifiutato.",
                                      "Risposta del server: 550 x"}));
}
