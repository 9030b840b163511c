// The document templates through the real server: the library page, opening
// a template, the generation form and post, one-off and library uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "../unit/office/hostile_documents.h"
#include "../unit/office/office_fixture.h"
#include "app/templates/formulario.h"
#include "app/core/auth.h"
#include "app_fixture.h"
#include "jobs_support.h"
#include "platform/http/utf8.h"

namespace fs = std::filesystem;
using namespace officetest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const char* kOdtType = "application/vnd.oasis.opendocument.text";

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class FormularioRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = fx.app->settings.work_dir / "Formulario";
    auto db = fx.db();
    novatrio::Utente u;
    u.email = "ugo@studio.test";
    u.nome = "Ugo";
    u.cognome = "Foscolo";
    avvocato = novatrio::utenti_table().insert(db, u);
    cliente = person(db, "Rossi & Figli", "", "");
    controparte = person(db, "", "Verdi", "Carlo");
    novatrio::Pratica p;
    p.numero = 42;
    p.responsabile_id = avvocato;
    p.rg_numero = 1234;
    p.rg_anno = 2024;
    pratica = novatrio::pratiche_table().insert(db, p);
    novatrio::PraticaPersona c{0, pratica, cliente}, k{0, pratica, controparte};
    novatrio::pratica_clienti_table().insert(db, c);
    novatrio::pratica_controparti_table().insert(db, k);
    db.commit();
  }

  static std::int64_t person(platform::sql::Session& db, const char* den, const char* cognome, const char* nome) {
    novatrio::Persona p;
    if (*den) p.denominazione = den;
    if (*cognome) p.cognome = cognome;
    if (*nome) p.nome = nome;
    return novatrio::persone_table().insert(db, p);
  }

  testkit::Reply post_file(const std::string& target, const std::string& filename, const std::string& bytes,
                           const testkit::Fields& fields = {}, const testkit::Fields& headers = {}) {
    auto [body, type] = testkit::multipart_body(fields, {{"template_file", filename, "application/octet-stream", bytes}});
    return admin.request("POST", target, body, type, headers);
  }

  // A colleague who is not an administrator, signed in.
  testkit::Client colleague(const std::string& email) {
    auto db = fx.db();
    novatrio::Utente u;
    u.email = email;
    u.cognome = "Collega";
    u.password_hash = novatrio::hash_password("Collega-123");
    novatrio::utenti_table().insert(db, u);
    db.commit();
    return fx.signed_in(email, "Collega-123");
  }

  // Files a half-done upload would leave in the library or the one-off folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const fs::path& dir : {lib, fx.app->settings.attachments_dir / "tmp_formulario"}) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".upload-", 0) == 0) out.push_back(it->path().string());
    }
    return out;
  }

  apptest::AppFixture fx;
  testkit::Client admin = fx.signed_in();
  fs::path lib;
  std::int64_t avvocato = 0, cliente = 0, controparte = 0, pratica = 0;
};

TEST_F(FormularioRoutes, AnonymousRequestsGoToTheSignIn) {
  write(lib / "atto.docx", docx_package(text_para("x")));
  auto anon = fx.client();
  auto [body, type] = testkit::multipart_body({}, {{"template_file", "a.docx", "application/octet-stream", "x"}});
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/formulario"},
               {"GET", "/formulario/templates/atto.docx/apri"},
               {"GET", "/formulario/templates/atto.docx/genera"},
               {"POST", "/formulario/templates/atto.docx/genera"},
               {"POST", "/formulario/templates/upload/genera"},
               {"POST", "/formulario/upload_template"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = std::string(c.method) == "GET" ? anon.get(c.target) : anon.request(c.method, c.target, body, type);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location").value_or(""), "/login");
  }
  EXPECT_FALSE(fs::exists(lib / "a.docx"));
}

TEST_F(FormularioRoutes, TheLibraryPageGroupsTheTemplatesAndKeepsAChosenPractice) {
  write(lib / "Contratti/locazione.docx", "x");
  write(lib / "atto.odt", "x");
  write(lib / "Output/atto_compilato.docx", "x");
  write(lib / "Lettere/Diffida è urgente.docx", "x");
  auto r = admin.get("/formulario");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(fs::canonical(lib).string()));
  EXPECT_THAT(r.body, Not(HasSubstr("atto_compilato")));
  std::vector<std::string> order;
  static const std::regex entry(R"re(data-relpath="([^"]+)")re");
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), entry), e; it != e; ++it) order.push_back((*it)[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"atto.odt", "Contratti/locazione.docx", "Lettere/Diffida è urgente.docx"}));
  EXPECT_THAT(r.body, HasSubstr("href=\"/formulario/templates/Lettere/Diffida%20%C3%A8%20urgente.docx/genera\""));

  // From the practice page, through the library, to the form with the practice chosen.
  std::string id = std::to_string(pratica);
  EXPECT_THAT(admin.get("/pratiche/" + id + "/edit").body, HasSubstr("href=\"/formulario?pratica_id=" + id + "\""));
  auto chosen = admin.get("/formulario?pratica_id=" + id);
  EXPECT_THAT(chosen.body, HasSubstr("Pratica n. 42"));
  EXPECT_THAT(chosen.body, HasSubstr("href=\"/formulario/templates/atto.odt/genera?pratica_id=" + id + "\""));
  EXPECT_THAT(chosen.body, HasSubstr("href=\"/formulario/templates/upload/genera?pratica_id=" + id + "\""));
  auto form = admin.get("/formulario/templates/Lettere/Diffida%20%C3%A8%20urgente.docx/genera?pratica_id=" + id);
  ASSERT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("Diffida è urgente.docx"));
  EXPECT_THAT(form.body, HasSubstr("<option value=\"" + id + "\" selected data-cliente-id=\"" + std::to_string(cliente) +
                                   "\" data-cliente-label=\"Rossi &amp; Figli\" data-controparte-id=\"" +
                                   std::to_string(controparte) +
                                   "\" data-controparte-label=\"Verdi Carlo\">n. 42 · Rossi &amp; Figli c/ Verdi Carlo</option>"));
  auto db = fx.db();
  auto me = novatrio::utenti_table().select(db, "WHERE email = ?", std::string(apptest::kAdminEmail));
  ASSERT_EQ(me.size(), 1u);
  EXPECT_THAT(form.body, HasSubstr("<option value=\"" + std::to_string(me[0].id) + "\" selected>"));
  auto upload = admin.get("/formulario/templates/upload/genera");
  EXPECT_THAT(upload.body, HasSubstr("Template esterno (upload)"));
  EXPECT_THAT(upload.body, HasSubstr("name=\"template_file\""));
}

// One practice, both formats, read back with the word processors' readers.
TEST_F(FormularioRoutes, GeneratesDocxAndOdtFromAPractice) {
  if (!python_has("docx") || !python_has("odf")) GTEST_SKIP() << "python3-docx and python3-odf are needed";
  write(lib / "Atti/ricorso.docx",
        docx_package(para({run("{{ cliente.nome_"), run("completo }}", "<w:b/>"), run(" contro {{ controparte.nome_completo }}")}) +
                         text_para("RG {{ pratica.rg_completo }}, avv. {{ avvocato.cognome }}, {{ oggi_it }}"),
                     text_para("Pratica {{ pratica.numero }}")));
  write(lib / "lettera.odt", odt_package("<text:p>{{ cliente.nome_completo }} / <text:span>{{ controparte.</text:span>"
                                         "cognome }}</text:p><text:p>{{ pratica.numero }}</text:p>"));
  std::string id = std::to_string(pratica);
  struct Case {
    const char* target;
    testkit::Fields fields;
    const char* type;
    const char* ext;
  } cases[] = {{"/formulario/templates/Atti/ricorso.docx/genera", {{"pratica_id", id}}, kDocxType, "docx"},
               {"/formulario/templates/lettera.odt/genera?pratica_id=", {{"pratica_id", ""}}, kOdtType, "odt"}};
  std::vector<testkit::Reply> replies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string target = c.target;
    if (target.back() == '=') target += id;  // the practice of the query when the form leaves it empty
    auto r = admin.post_form(target, c.fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), c.type);
    EXPECT_THAT(r.header("content-disposition").value_or(""),
                MatchesRegex(std::string("attachment; filename=\"modello_compilato_20[0-9]{6}_[0-9]{6}\\.") + c.ext + "\""));
    replies.push_back(r);
  }
  auto d = read_with("read_docx.py", replies[0].body, "docx");
  EXPECT_EQ(d["body"][0]["text"], "Rossi & Figli contro Verdi Carlo");
  EXPECT_THAT(d["body"][1]["text"].get<std::string>(),
              MatchesRegex("RG 1234/2024, avv\\. Foscolo, [0-9]{2}/[0-9]{2}/20[0-9]{2}"));
  EXPECT_EQ(d["header"][0], "Pratica 42");
  auto o = read_with("read_odt.py", replies[1].body, "odt");
  EXPECT_EQ(o["body"], nlohmann::json::parse(R"(["Rossi & Figli / Verdi", "{{ pratica.numero }}"])"));
}

TEST_F(FormularioRoutes, ATemplateErrorNamesTheTagAndKeepsTheChoices) {
  write(lib / "errato.docx", docx_package(text_para("{{ cliente.nome }}") + text_para("Spett.le {{ clienti.nome }}")));
  std::string id = std::to_string(pratica);
  testkit::Fields fields = {{"pratica_id", id}, {"terzo_id", std::to_string(controparte)}};
  auto page = admin.post_form("/formulario/templates/errato.docx/genera", fields);
  EXPECT_EQ(page.status, 500);
  EXPECT_THAT(page.header("content-type").value_or(""), HasSubstr("text/html"));
  EXPECT_THAT(page.body, HasSubstr("id=\"template-error\""));
  EXPECT_THAT(page.body, HasSubstr("«clienti»"));
  EXPECT_THAT(page.body, HasSubstr("paragrafo 2"));
  EXPECT_THAT(page.body, HasSubstr("<code class=\"text-break\">{{ clienti.nome }}</code>"));
  EXPECT_THAT(page.body, HasSubstr("<option value=\"" + id + "\" selected"));
  EXPECT_THAT(page.body, HasSubstr("value=\"Verdi Carlo\""));

  auto [body, type] = testkit::multipart_body(fields, {});
  auto json = admin.request("POST", "/formulario/templates/errato.docx/genera", body, type,
                            {{"Accept", "application/json"}});
  EXPECT_EQ(json.status, 500);
  EXPECT_THAT(json.json()["detail"].get<std::string>(), HasSubstr("«clienti»"));

  // A file that is no DOCX at all answers the same way, without a tag.
  auto junk = post_file("/formulario/templates/upload/genera", "rotto.docx", "non è uno zip", {},
                        {{"Accept", "application/json"}});
  EXPECT_EQ(junk.status, 500);
  EXPECT_EQ(junk.json()["detail"], "Il file non è un documento DOCX valido.");
}

// A large template (images, say) is filled by a job whose end is the document.
TEST_F(FormularioRoutes, ALargeTemplateIsFilledByAJobThatHandsTheDocumentOver) {
  write(lib / "grande.odt", odt_package("<text:p>{{ cliente.nome_completo }}</text:p>", std::string(5u << 20, 'p')));
  write(lib / "grande_errato.odt", std::string(5u << 20, 'x'));  // no package at all
  std::string id = std::to_string(pratica);
  struct Case {
    const char* target;
    const char* state;
    int page_status;
  } cases[] = {{"/formulario/templates/grande.odt/genera", "done", 200},
               {"/formulario/templates/grande_errato.odt/genera", "failed", 500}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto started = admin.post_form(k.target, {{"pratica_id", id}});
    auto job = apptest::finish_started(admin, started);
    EXPECT_EQ(job.status["state"], k.state);
    EXPECT_EQ(job.page.status, k.page_status);
    if (std::string(k.state) == "failed") {
      EXPECT_EQ(job.status["error"], "Il file non è un documento ODT valido.");
      // Back to the form, with the practice chosen.
      EXPECT_THAT(job.page.body, HasSubstr("href=\"" + std::string(k.target) + "?pratica_id=" + id + "\""));
      continue;
    }
    EXPECT_THAT(job.page.body, HasSubstr("Scarica modello_compilato_"));
    auto doc = admin.get(job.status["download"].get<std::string>());
    ASSERT_EQ(doc.status, 200);
    EXPECT_EQ(doc.header("content-type").value_or(""), kOdtType);
    EXPECT_THAT(doc.header("content-disposition").value_or(""),
                MatchesRegex("attachment; filename=\"modello_compilato_20[0-9]{6}_[0-9]{6}\\.odt\""));
    auto content = platform::zip::Reader::from_bytes(doc.body).read("content.xml", 1u << 20);
    EXPECT_THAT(content, HasSubstr("Rossi &amp; Figli"));
  }
}

TEST_F(FormularioRoutes, RelpathsOutsideTheLibraryAreNotFound) {
  // The installation's own configuration may live there: never overwrite it.
  fs::path config = fx.app->settings.work_dir / "config/app.yaml";
  if (!fs::exists(config)) write(config, "segreto: 1\n");
  write(lib / "atto.docx", docx_package(text_para("x")));
  fs::create_symlink(config, lib / "fuori.docx");
  for (const char* relpath : {"..%2Fconfig%2Fapp.yaml", "fuori.docx", "manca.docx", "Atti%2F..%2F..%2Fnovatrio.db"}) {
    for (const char* action : {"apri", "genera"}) {
      for (const char* method : {"GET", "POST"}) {
        std::string target = std::string("/formulario/templates/") + relpath + "/" + action;
        if (std::string(method) == "POST" && std::string(action) == "apri") continue;
        SCOPED_TRACE(std::string(method) + " " + target);
        auto r = std::string(method) == "GET" ? admin.get(target) : admin.post_form(target, {});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.json()["detail"], "Template non trovato.");
      }
    }
  }
  EXPECT_EQ(admin.get("/formulario/templates/atto.docx/altro").status, 404);
  EXPECT_EQ(admin.post_form("/formulario/templates/atto.docx/apri", {}).status, 405);
}

TEST_F(FormularioRoutes, OpensATemplateUnderItsOwnName) {
  std::string bytes = docx_package(text_para("x"));
  struct Case {
    const char* file;
    const char* type;
    const char* disposition;
  } cases[] = {
      {"atto.docx", kDocxType, "attachment; filename=\"atto.docx\""},
      {"Atti/Diffida è \"urgente\".ODT", kOdtType,
       "attachment; filename=\"Diffida _ _urgente_.ODT\"; filename*=UTF-8''Diffida%20%C3%A8%20%22urgente%22.ODT"},
      {"nota.txt", "application/octet-stream", "attachment; filename=\"nota.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(lib / c.file, bytes);
    std::string target = "/formulario/templates/";
    for (char ch : std::string(c.file)) {
      static const char* hex = "0123456789ABCDEF";
      unsigned char u = static_cast<unsigned char>(ch);
      if (std::isalnum(u) || ch == '/' || ch == '.') target += ch;
      else target += {'%', hex[u >> 4], hex[u & 15]};
    }
    auto r = admin.get(target + "/apri");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), c.type);
    EXPECT_EQ(r.header("content-disposition").value_or(""), c.disposition);
    EXPECT_EQ(r.body, bytes);
  }
  auto other = admin.post_form("/formulario/templates/nota.txt/genera", {});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json()["detail"], "Sono supportati solo template .docx o .odt.");
}

TEST_F(FormularioRoutes, UsesAOneOffUploadOnceAndKeepsItsCopy) {
  if (!python_has("docx")) GTEST_SKIP() << "python3-docx is needed";
  write(lib / "atto.docx", docx_package(text_para("dalla biblioteca")));
  fs::path copies = fx.app->settings.attachments_dir / "tmp_formulario";
  std::string one_off = docx_package(text_para("Per {{ cliente.nome_completo }}"));
  struct Case {
    const char* target;
  } cases[] = {{"/formulario/templates/upload/genera"}, {"/formulario/templates/atto.docx/genera"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = post_file(c.target, "C:\\Documenti\\Mio atto.DOCX", one_off, {{"pratica_id", std::to_string(pratica)}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), kDocxType);
    EXPECT_EQ(read_with("read_docx.py", r.body, "docx")["body"][0]["text"], "Per Rossi & Figli");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copies)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_THAT(n, MatchesRegex("uploaded_[0-9]+\\.[0-9]+\\.docx"));
  EXPECT_EQ(testkit::read_file(copies / names[0]), one_off);
  EXPECT_FALSE(fs::exists(lib / "Mio atto.DOCX"));

  std::string refusal = "Devi caricare un file .docx o .odt da usare come template.";
  auto none = admin.post_form("/formulario/templates/upload/genera", {{"pratica_id", std::to_string(pratica)}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["detail"], refusal);
  auto pdf = post_file("/formulario/templates/upload/genera", "atto.pdf", "%PDF-1.4");
  EXPECT_EQ(pdf.status, 400);
  EXPECT_EQ(pdf.json()["detail"], refusal);
}

TEST_F(FormularioRoutes, LibraryUploadsKeepEveryFile) {
  std::string id = std::to_string(pratica);
  struct Case {
    const char* sent;
    testkit::Fields fields;
    int status;
    const char* location_or_detail;
  } cases[] = {
      {"Ricorso.DOCX", {}, 303, "/formulario/templates/Ricorso.DOCX/genera"},
      {"Ricorso.DOCX", {}, 303, "/formulario/templates/Ricorso_1.DOCX/genera"},
      {"..\\Atto di citazione.odt", {{"pratica_id", id}}, 303,
       "/formulario/templates/Atto%20di%20citazione.odt/genera?pratica_id="},
      {"atto.pdf", {}, 400, "Caricare un file .docx o .odt."},
      {"", {}, 400, "Nessun file selezionato."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto r = post_file("/formulario/upload_template", c.sent, std::string("contenuto di ") + c.sent, c.fields);
    EXPECT_EQ(r.status, c.status);
    std::string want = c.location_or_detail;
    if (want.back() == '=') want += id;
    if (c.status == 303) {
      EXPECT_EQ(r.header("location").value_or(""), want);
      EXPECT_EQ(admin.get(want).status, 200);
    } else {
      EXPECT_EQ(r.json()["detail"], want);
    }
  }
  EXPECT_EQ(testkit::read_file(lib / "Ricorso.DOCX"), "contenuto di Ricorso.DOCX");
  EXPECT_EQ(testkit::read_file(lib / "Ricorso_1.DOCX"), "contenuto di Ricorso.DOCX");
  EXPECT_TRUE(fs::exists(lib / "Atto di citazione.odt"));
  EXPECT_FALSE(fs::exists(lib / "atto.pdf"));
  auto none = admin.request("POST", "/formulario/upload_template", "", "multipart/form-data; boundary=x");
  EXPECT_EQ(none.status, 400);
}

TEST_F(FormularioRoutes, LongUploadNamesAreShortenedAndLeaveNoTemporaryFile) {
  std::string ascii(300, 'a'), accented;
  for (int i = 0; i < 150; ++i) accented += "è";  // two bytes each: cut only between characters
  struct Case {
    const char* label;
    std::string target, sent;
    int status;
  } cases[] = {
      {"library", "/formulario/upload_template", ascii + ".docx", 303},
      {"library, the same name again", "/formulario/upload_template", ascii + ".docx", 303},
      {"library, accented", "/formulario/upload_template", accented + ".odt", 303},
      {"one-off generation", "/formulario/templates/upload/genera", ascii + ".docx", 200},
  };
  std::string bytes = docx_package(text_para("Per {{ cliente.nome_completo }}"));
  std::set<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = post_file(c.target, c.sent, bytes, {{"pratica_id", std::to_string(pratica)}});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 303) continue;
    EXPECT_EQ(admin.get(r.header("location").value_or("")).status, 200);
    for (const auto& e : fs::directory_iterator(lib)) stored.insert(e.path().filename().string());
  }
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& name : stored) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(platform::http::to_valid_utf8(name), name);
    EXPECT_TRUE(novatrio::formulario::format_of(name)) << name;
    EXPECT_EQ(testkit::read_file(lib / name), bytes);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A template that would crash or exhaust the server, in the library or
// sent once: the template error page, in bounded time and memory, and the
// server goes on; then its uploader removes it from the library.
TEST_F(FormularioRoutes, HostileTemplatesGetTheTemplateErrorPage) {
  {
    auto db = fx.db();
    db.exec("UPDATE persone SET note = ? WHERE id = ?", std::string(kLongNoteChars, 'n'), cliente);
    db.commit();
  }
  auto uploader = colleague("carla@studio.test");
  for (const auto& c : hostile_documents()) {
    SCOPED_TRACE(c.label);
    std::string bytes = c.build(), name = std::string("ostile.") + c.ext;
    for (bool library : {false, true}) {
      std::string target = "/formulario/templates/upload/genera";
      if (library) {
        auto [body, type] =
            testkit::multipart_body({}, {{"template_file", name, "application/octet-stream", bytes}});
        auto up = uploader.request("POST", "/formulario/upload_template", body, type);
        ASSERT_EQ(up.status, 303);
        target = up.header("location").value_or("");
      }
      testkit::Reply r;
      auto start = std::chrono::steady_clock::now();
      auto growth = peak_resident_growth([&] {
        auto [body, type] = testkit::multipart_body(
            {{"pratica_id", std::to_string(pratica)}},
            library ? std::vector<testkit::FilePart>{}
                    : std::vector<testkit::FilePart>{{"template_file", name, "application/octet-stream", bytes}});
        r = admin.request("POST", target, body, type);
      });
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_LT(growth, kResidentScale * (320u << 20)) << (growth >> 20) << " MiB";
      EXPECT_EQ(r.status, 500);
      EXPECT_THAT(r.body, HasSubstr("id=\"template-error\""));
      EXPECT_THAT(r.body, HasSubstr(c.refusal));
      EXPECT_EQ(admin.get("/formulario").status, 200);
    }
    // Removed by its uploader, from the library page.
    auto page = uploader.get("/formulario");
    EXPECT_THAT(page.body, HasSubstr("value=\"" + name + "\""));
    auto gone = uploader.post_form("/formulario/delete_template", {{"relpath", name}});
    EXPECT_EQ(gone.status, 303);
    EXPECT_FALSE(fs::exists(lib / name));
  }
}

TEST_F(FormularioRoutes, TheUploaderAndAdministratorsRemoveLibraryTemplates) {
  auto carla = colleague("carla@studio.test"), bruno = colleague("bruno@studio.test");
  auto upload = [&](testkit::Client& who, const std::string& name) {
    auto [body, type] = testkit::multipart_body({}, {{"template_file", name, "application/octet-stream", "x"}});
    EXPECT_EQ(who.request("POST", "/formulario/upload_template", body, type).status, 303);
  };
  upload(carla, "di_carla.docx");
  upload(carla, "anche_di_carla.odt");
  write(lib / "Atti/a_mano.docx", "x");  // copied into the folder by hand: nobody's upload
  write(lib / "Output/compilato.docx", "x");
  write(lib / "nota.txt", "x");
  auto form_for = [](const std::string& relpath) {
    return "name=\"relpath\" value=\"" + relpath + "\"";
  };
  // Each sees a button for what they may remove.
  auto carla_page = carla.get("/formulario").body, bruno_page = bruno.get("/formulario").body,
       admin_page = admin.get("/formulario").body;
  for (const char* relpath : {"di_carla.docx", "anche_di_carla.odt", "Atti/a_mano.docx"}) {
    SCOPED_TRACE(relpath);
    EXPECT_EQ(carla_page.find(form_for(relpath)) != std::string::npos, std::string(relpath) != "Atti/a_mano.docx");
    EXPECT_THAT(bruno_page, Not(HasSubstr(form_for(relpath))));
    EXPECT_THAT(admin_page, HasSubstr(form_for(relpath)));
  }
  struct Case {
    const char* label;
    testkit::Client* who;
    std::string relpath;
    int status;
    bool removed;
  } cases[] = {
      {"another colleague", &bruno, "di_carla.docx", 403, false},
      {"nobody's upload, not an administrator", &carla, "Atti/a_mano.docx", 403, false},
      {"the uploader", &carla, "di_carla.docx", 303, true},
      {"already gone", &carla, "di_carla.docx", 403, false},
      {"an administrator, someone else's upload", &admin, "anche_di_carla.odt", 303, true},
      {"an administrator, a file copied by hand", &admin, "Atti/a_mano.docx", 303, true},
      {"not a listed template", &admin, "Output/compilato.docx", 404, false},
      {"not a template at all", &admin, "nota.txt", 404, false},
      {"outside the library", &admin, "../config/app.yaml", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool existed = fs::exists(lib / c.relpath);
    auto r = c.who->post_form("/formulario/delete_template", {{"relpath", c.relpath}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(r.header("location").value_or(""), "/formulario");
      EXPECT_THAT(c.who->get("/formulario").body, HasSubstr("eliminato dalla biblioteca"));
    }
    if (existed) {
      EXPECT_EQ(!fs::exists(lib / c.relpath), c.removed);
    }
  }
  EXPECT_TRUE(fs::exists(lib / "Output/compilato.docx"));
  EXPECT_TRUE(fs::exists(lib / "nota.txt"));
  EXPECT_TRUE(fs::exists(fx.app->settings.work_dir / "config/app.yaml"));
}

// Names pasted from Word carry its line break (U+000B), or a stray bell:
// the filled documents still open, the break as a line break.
TEST_F(FormularioRoutes, ControlCharactersInRecordsLeaveDocumentsThatOpen) {
  if (!python_has("docx") || !python_has("odf")) GTEST_SKIP() << "python3-docx and python3-odf are needed";
  {
    auto db = fx.db();
    db.exec("UPDATE persone SET denominazione = ? WHERE id = ?", std::string("Rossi\v& Figli\a srl"), cliente);
    db.commit();
  }
  write(lib / "lettera.docx", docx_package(text_para("Spett.le {{ cliente.nome_completo }}")));
  write(lib / "lettera.odt", odt_package("<text:p>Spett.le {{ cliente.nome_completo }}</text:p>"));
  std::string id = std::to_string(pratica);
  auto d = admin.post_form("/formulario/templates/lettera.docx/genera", {{"pratica_id", id}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(read_with("read_docx.py", d.body, "docx")["body"][0]["text"], "Spett.le Rossi\n& Figli srl");
  auto o = admin.post_form("/formulario/templates/lettera.odt/genera", {{"pratica_id", id}});
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(read_with("read_odt.py", o.body, "odt")["body"][0], "Spett.le Rossi\n& Figli srl");
}

TEST_F(FormularioRoutes, StartUpRemovesOneOffCopiesOlderThanADay) {
  fs::path copies = fx.app->settings.attachments_dir / "tmp_formulario";
  write(copies / "uploaded_1.000000.docx", "vecchio");
  write(copies / "uploaded_2.000000.odt", "recente");
  write(copies / "altro.txt", "non nostro");
  fs::last_write_time(copies / "uploaded_1.000000.docx", fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(copies / "altro.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  platform::web::Router router;
  auto again = novatrio::build_application(router, fx.app->settings, fx.app->db->path());
  EXPECT_FALSE(fs::exists(copies / "uploaded_1.000000.docx"));
  EXPECT_TRUE(fs::exists(copies / "uploaded_2.000000.odt"));
  EXPECT_TRUE(fs::exists(copies / "altro.txt"));
}

}  // namespace
