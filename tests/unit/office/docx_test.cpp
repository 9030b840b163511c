#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faulty_templates.h"
#include "office_fixture.h"
#include "platform/jinja/jinja.h"
#include "platform/office/office.h"

namespace {

using namespace officetest;
using platform::jinja::Environment;
using platform::jinja::List;
using platform::jinja::Map;
using platform::jinja::Value;
using ::testing::HasSubstr;
using ::testing::Not;
namespace office = platform::office;
namespace zip = platform::zip;

Value context() {
  return Map{{"oggi_it", "01/02/2025"},
             {"cliente", Map{{"nome", "Mario"}, {"cognome", "Rossi"}, {"denominazione", "Rossi & Figli <srl>"}}},
             {"pratica", Map{{"numero", "42"}, {"rg_completo", ""}}},
             {"parti", List{Map{{"nome", "Anna"}, {"ruolo", "cliente"}}, Map{{"nome", "Bruno"}, {"ruolo", "teste"}},
                            Map{{"nome", "Carla"}, {"ruolo", "ctu"}}}},
             {"nessuno", List{}}};
}

class Docx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_has("docx")) GTEST_SKIP() << "python3-docx is not installed (scripts/install-deps installs it)";
  }
  nlohmann::json render_and_read(const std::string& body, const std::string& header = "",
                                 const std::string& footer = "") {
    std::string out = office::render_docx(docx_package(body, header, footer), env_, context());
    return read_with("read_docx.py", out, "docx");
  }
  static std::vector<std::string> texts(const nlohmann::json& paras) {
    std::vector<std::string> v;
    for (const auto& p : paras) v.push_back(p.is_string() ? p.get<std::string>() : p["text"].get<std::string>());
    return v;
  }
  Environment env_;
};

TEST_F(Docx, PlaceholdersSplitOverRunsAreFilledInBodyHeaderFooterAndTables) {
  // As a word processor saves them: formatting changes, a spell-check mark
  // and a bookmark in the middle of the placeholders.
  std::string body =
      "<w:p>" + run("Gentile ") + run("{{ cli", "<w:b/>") + "<w:proofErr w:type=\"spellStart\"/>" +
      run("ente.no", "<w:i/>") + "<w:bookmarkStart w:id=\"0\" w:name=\"x\"/>" + run("me }}") +
      "<w:bookmarkEnd w:id=\"0\"/>" + run(" {") + run("{ cliente.cognome }", "<w:i/>") + run("}, oggi.") + "</w:p>" +
      table({row({"Pratica", "{{ prat"}), row({"{{ pratica.numero }}", "fine"})});
  // The second cell splits inside the run list of one cell paragraph.
  body = std::string(body).replace(body.find(run("{{ prat")), run("{{ prat").size(),
                                   run("{{ prat") + run("ica.numero", "<w:b/>") + run(" }}"));
  auto doc = render_and_read(body, para({run("Roma, {{ oggi"), run("_it }}", "<w:b/>")}),
                             para({run("{{ cliente.deno", "<w:i/>"), run("minazione }}")}));
  EXPECT_EQ(doc["body"][0]["text"], "Gentile Mario Rossi, oggi.");
  // The value takes the formatting of the run where the placeholder starts.
  EXPECT_EQ(doc["body"][0]["runs"][1], nlohmann::json::parse(R"(["Mario", true, false])"));
  EXPECT_EQ(doc["tables"][0], nlohmann::json::parse(R"([["Pratica", "42"], ["42", "fine"]])"));
  EXPECT_EQ(texts(doc["header"]), std::vector<std::string>{"Roma, 01/02/2025"});
  EXPECT_EQ(texts(doc["footer"]), std::vector<std::string>{"Rossi & Figli <srl>"});
}

TEST_F(Docx, ALoopInItsOwnRowsRepeatsTheRowsBetween) {
  for (const char* list : {"parti", "nessuno"}) {
    SCOPED_TRACE(list);
    std::string loop = std::string("{% for p in ") + list + " %}";
    auto doc = render_and_read(table({row({"Nome", "Ruolo"}), row({loop, ""}),
                                      row({"{{ loop.index }}. {{ p.nome }}", "{{ p.ruolo|upper }}"}),
                                      row({"{% endfor %}", ""}), row({"Totale", "{{ " + std::string(list) + "|length }}"})}));
    auto rows = doc["tables"][0];
    if (std::string(list) == "parti") {
      EXPECT_EQ(rows, nlohmann::json::parse(R"([["Nome", "Ruolo"], ["1. Anna", "CLIENTE"], ["2. Bruno", "TESTE"],
                                                ["3. Carla", "CTU"], ["Totale", "3"]])"));
    } else {
      EXPECT_EQ(rows, nlohmann::json::parse(R"([["Nome", "Ruolo"], ["Totale", "0"]])"));
    }
  }
}

TEST_F(Docx, ConditionsAndLoopsInTheirOwnParagraphsLeaveNoEmptyParagraph) {
  std::string body = text_para("Inizio") + text_para("{% if pratica.numero %}") +
                     text_para("Pratica n. {{ pratica.numero }}") + text_para("  {% else %}  ") +
                     text_para("Senza pratica") + text_para("{% endif %}") + text_para("{% for p in parti %}") +
                     para({run("- "), run("{{ p.nome }}", "<w:b/>")}) + text_para("{% endfor %}{# fine elenco #}") +
                     text_para("Egr. {% if cliente.nome %}Sig. {{ cliente.nome }}{% else %}Cliente{% endif %}") +
                     para({run("{% if pratica.rg_completo %}RG {{ pratica.rg_completo }}"), run("{% endif %}fine")});
  auto doc = render_and_read(body);
  EXPECT_EQ(texts(doc["body"]), (std::vector<std::string>{"Inizio", "Pratica n. 42", "- Anna", "- Bruno", "- Carla",
                                                          "Egr. Sig. Mario", "fine"}));
}

TEST_F(Docx, UnknownKeysOfKnownGroupsAreEmptyAndValuesAreEscaped) {
  auto doc = render_and_read(text_para("[{{ cliente.inesistente }}][{{ cliente.denominazione }}]") +
                             text_para("{{ \u2018Sig. \u2019 ~ cliente.nome }} {{ cliente.nome\u00A0}}"));
  EXPECT_EQ(texts(doc["body"]), (std::vector<std::string>{"[][Rossi & Figli <srl>]", "Sig. Mario Mario"}));
}

TEST_F(Docx, BracesThatAreNotTagsStayAsWritten) {
  // In attributes and outside text, "{{" and "{%" belong to the document.
  std::string body = "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"{{ a }}{%b%}{#c#}\"/>" + run("{ un } {{ cliente.nome }}") +
                     "<w:bookmarkEnd w:id=\"1\"/></w:p>";
  std::string out = office::render_docx(docx_package(body), env_, context());
  std::string xml = zip::Reader::from_bytes(out).read("word/document.xml", 1 << 20);
  EXPECT_THAT(xml, HasSubstr("w:name=\"{{ a }}{%b%}{#c#}\""));
  EXPECT_EQ(read_with("read_docx.py", out, "docx")["body"][0]["text"], "{ un } Mario");
  // Other parts of the package are copied unchanged.
  EXPECT_EQ(zip::Reader::from_bytes(out).read("word/media/logo.png", 100), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(Docx, ALoopThatEmptiesACellKeepsTheCellValid) {
  auto doc = render_and_read(table({"<w:tr><w:tc>" + text_para("{% for p in nessuno %}") + text_para("{{ p }}") +
                                    text_para("{% endfor %}") + "</w:tc><w:tc>" + text_para("dopo") +
                                    "</w:tc></w:tr>"}));
  EXPECT_EQ(doc["tables"][0], nlohmann::json::parse(R"([["", "dopo"]])"));
}

// Text pasted from other programs brings characters XML cannot hold; the
// document still opens, Word's line break and a page break as line breaks.
struct CharCase {
  const char* label;
  std::string value, seen;
};
const CharCase kControlChars[] = {
    {"line break", "Mario\vRossi", "Mario\nRossi"},
    {"page break", "Mario\fRossi", "Mario\nRossi"},
    {"bell, nul and noncharacters", std::string("Ma\ario") + '\0' + " Ro\x1bssi\xEF\xBF\xBE", "Mario Rossi"},
    {"breaks in a row and at the ends", "\vMario\v\vRossi\f", "\nMario\n\nRossi\n"},
};

TEST_F(Docx, ControlCharactersInValuesLeaveADocumentThatOpens) {
  for (const auto& c : kControlChars) {
    SCOPED_TRACE(c.label);
    Value ctx = Map{{"cliente", Map{{"nome", c.value}}}};
    std::string out = office::render_docx(
        docx_package(para({run("Sig. {{ cliente.nome }}", "<w:b/>"), run(".")}), text_para("{{ cliente.nome }}")), env_,
        ctx);
    auto doc = read_with("read_docx.py", out, "docx");
    EXPECT_EQ(doc["body"][0]["text"], "Sig. " + c.seen + ".");
    EXPECT_EQ(doc["body"][0]["runs"][0][1], true) << "the text after a break keeps the run's formatting";
    EXPECT_EQ(doc["header"][0], c.seen);
  }
}

// The cause and where it stands, for the caller to word; nothing of the
// document's own text but the tag.
TEST(DocxErrors, NameTheCauseTheFaultyTagAndWhereItStands) {
  Environment env;
  for (const auto& c : faulty_templates()) {
    SCOPED_TRACE(c.name);
    try {
      office::render_docx(docx_package(c.body, c.header), env, context());
      ADD_FAILURE() << "no error";
    } catch (const office::TemplateError& e) {
      EXPECT_EQ(e.cause, c.cause);
      EXPECT_EQ(e.where.part, c.part);
      EXPECT_EQ(e.where.section, c.section);
      EXPECT_EQ(e.where.paragraph, c.paragraph);
      EXPECT_EQ(e.tag, c.tag);
      if (c.cause == office::Cause::undefined) EXPECT_EQ(e.name, c.fact);
      else EXPECT_THAT(e.detail, HasSubstr(c.fact));
      // The engine's line numbers count lines of the prepared source.
      if (c.cause == office::Cause::syntax) {
        EXPECT_THAT(e.detail, Not(HasSubstr(" on line ")));
      }
    }
  }
}

TEST(DocxErrors, FilesThatAreNotDocxPackages) {
  Environment env;
  auto w = zip::Writer::to_memory();
  w.add("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
  std::string no_main = w.finish();
  auto w2 = zip::Writer::to_memory();
  w2.add("[Content_Types].xml", "<Types><Override PartName=\"/word/document.xml\" ContentType=\"application/"
                                "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  w2.add("word/document.xml", "<w:document><w:body>");
  std::string broken = w2.finish();
  const struct {
    std::string bytes;
    office::Cause cause;
    std::string part;
  } cases[] = {{"PK not really", office::Cause::not_docx, ""},
               {no_main, office::Cause::docx_without_body, ""},
               {broken, office::Cause::xml_invalid, "word/document.xml"}};
  for (const auto& c : cases) {
    try {
      office::render_docx(c.bytes, env, context());
      ADD_FAILURE() << "no error";
    } catch (const office::PackageError& e) {
      EXPECT_EQ(e.cause, c.cause) << e.what();
      EXPECT_EQ(e.where.part, c.part);
    }
  }
}

TEST_F(Docx, LibreOfficeConvertsTheResultWhenInstalled) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  std::string out = office::render_docx(
      docx_package(text_para("Gentile {{ cliente.nome }}") + table({row({"{% for p in parti %}", ""}),
                                                                     row({"{{ p.nome }}", "{{ p.ruolo }}"}),
                                                                     row({"{% endfor %}", ""})})),
      env_, context());
  TempDir dir;
  std::ofstream(dir.path() / "doc.docx", std::ios::binary) << out;
  command_output("cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                 "' soffice --headless --convert-to txt:Text doc.docx >/dev/null 2>&1");
  std::ifstream in(dir.path() / "doc.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("Gentile Mario"));
  EXPECT_THAT(text, HasSubstr("Carla"));
}

}  // namespace
