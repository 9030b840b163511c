#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "office_fixture.h"
#include "platform/office/office.h"

namespace {

using namespace officetest;
using ::testing::HasSubstr;
namespace office = platform::office;
namespace zip = platform::zip;

const char* kOfficeNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\" office:version=\"1.2\"";

std::string odt_package(const std::string& body, const std::string& header, const std::string& title) {
  auto w = zip::Writer::to_memory();
  w.add("META-INF/manifest.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\""
        "application/vnd.oasis.opendocument.text\"/>"
        "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
        "<manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>"
        "<manifest:file-entry manifest:full-path=\"meta.xml\" manifest:media-type=\"text/xml\"/>"
        "</manifest:manifest>");
  // Deliberately not first: the filled package puts it first.
  w.add("mimetype", "application/vnd.oasis.opendocument.text", zip::Method::store);
  w.add("content.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content ") + kOfficeNs +
                           "><office:automatic-styles><style:style style:name=\"T1\" style:family=\"text\">"
                           "<style:text-properties fo:font-weight=\"bold\" xmlns:fo=\"urn:oasis:names:tc:"
                           "opendocument:xmlns:xsl-fo-compatible:1.0\"/></style:style></office:automatic-styles>"
                           "<office:body><office:text>" +
                           body + "</office:text></office:body></office:document-content>");
  w.add("styles.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-styles ") + kOfficeNs +
                          "><office:master-styles><style:master-page style:name=\"Standard\"><style:header>" + header +
                          "</style:header></style:master-page></office:master-styles></office:document-styles>");
  w.add("meta.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-meta ") + kOfficeNs +
                        "><office:meta><dc:title>" + title + "</dc:title></office:meta></office:document-meta>");
  return w.finish();
}

const office::Replacements kValues = {
    {"{{ oggi_it }}", "01/02/2025"},
    {"{{ cliente.nome_completo }}", "Rossi & Figli"},
    {"{{ cliente.nome }}", "<Mario> \"il 'grande'\""},
    {"{{ avvocato.cognome }}", "Verdi"},
    {"{{ controparte.nome }}", ""},
};

TEST(Odt, FillsContentHeaderAndTitleAndLeavesOtherPlaceholdersAsWritten) {
  if (!python_has("odf")) GTEST_SKIP() << "python3-odf is not installed (scripts/install-deps installs it)";
  std::string body =
      "<text:p>Cliente: {{ cliente.nome_completo }}</text:p>"
      "<text:p>Data: <text:span text:style-name=\"T1\">{{ og</text:span>gi_it }}, nome "
      "<text:span text:style-name=\"T1\">{{ cliente.</text:span><text:span>nome }}</text:span></text:p>"
      "<text:p>Pratica {{ pratica.numero }}, {{ <text:span text:style-name=\"T1\">pratica.rg_completo</text:span> }}"
      "</text:p>"
      "<text:p>[{{ controparte.nome }}][{{cliente.nome}}][{{ cliente.nome }}<text:tab/>]</text:p>";
  std::string out = office::fill_odt(odt_package(body, "<text:p>Avv. {{ avvocato.cognome }}</text:p>",
                                                 "Atto per {{ cliente.nome_completo }}"),
                                     kValues);
  auto doc = read_with("read_odt.py", out, "odt");
  EXPECT_EQ(doc["body"], nlohmann::json::parse(R"([
      "Cliente: Rossi & Figli",
      "Data: 01/02/2025, nome <Mario> \"il 'grande'\"",
      "Pratica {{ pratica.numero }}, {{ pratica.rg_completo }}",
      "[][{{cliente.nome}}][<Mario> \"il 'grande'\"\t]"])"));
  EXPECT_EQ(doc["master"], nlohmann::json::parse(R"(["Avv. Verdi"])"));
  EXPECT_EQ(doc["title"], nlohmann::json::parse(R"(["Atto per Rossi & Figli"])"));

  auto r = zip::Reader::from_bytes(out);
  ASSERT_EQ(r.entries()[0].name, "mimetype");
  EXPECT_EQ(r.entries()[0].compressed_size, r.entries()[0].size);
  std::string content = r.read("content.xml", 1 << 20);
  // The joined placeholder takes the style of the span where it starts; a
  // placeholder that is not filled keeps its spans.
  EXPECT_THAT(content, HasSubstr("<text:span text:style-name=\"T1\">01/02/2025</text:span>"));
  EXPECT_THAT(content, HasSubstr("{{ <text:span text:style-name=\"T1\">pratica.rg_completo</text:span> }}"));
  EXPECT_THAT(content, HasSubstr("Rossi &amp; Figli"));
}

TEST(Odt, ControlCharactersInValuesLeaveADocumentThatOpens) {
  if (!python_has("odf")) GTEST_SKIP() << "python3-odf is not installed (scripts/install-deps installs it)";
  struct Case {
    const char* label;
    std::string value, seen, title;  // the title is plain text: breaks are line feeds there
  } cases[] = {
      {"line break", "Mario\vRossi", "Mario\nRossi", "Mario\nRossi"},
      {"page break", "Mario\fRossi", "Mario\nRossi", "Mario\nRossi"},
      {"bell, nul and noncharacters", std::string("Ma\ario") + '\0' + " Ro\x1bssi\xEF\xBF\xBE", "Mario Rossi",
       "Mario Rossi"},
      {"breaks in a row, in a span", "Mario\v\vRossi", "Mario\n\nRossi", "Mario\n\nRossi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    office::Replacements values = {{"{{ cliente.nome }}", c.value}};
    std::string out = office::fill_odt(
        odt_package("<text:p>Sig. <text:span text:style-name=\"T1\">{{ cliente.nome }}</text:span>.</text:p>"
                    "<text:p text:style-name=\"{{ cliente.nome }}\">{{ cliente.nome }}</text:p>",
                    "<text:p>{{ cliente.nome }}</text:p>", "{{ cliente.nome }}"),
        values);
    auto doc = read_with("read_odt.py", out, "odt");
    EXPECT_EQ(doc["body"][0], "Sig. " + c.seen + ".");
    EXPECT_EQ(doc["body"][1], c.seen);
    EXPECT_EQ(doc["master"][0], c.seen);
    EXPECT_EQ(doc["title"][0], c.title);
  }
}

TEST(Odt, AFileThatIsNotAnOdtPackage) {
  EXPECT_THROW(office::fill_odt("plain text", kValues), office::PackageError);
  auto w = zip::Writer::to_memory();
  w.add("mimetype", "application/vnd.oasis.opendocument.text", zip::Method::store);
  EXPECT_THROW(office::fill_odt(w.finish(), kValues), office::PackageError);
  auto w2 = zip::Writer::to_memory();
  w2.add("content.xml", "<office:document-content><text:p>{{ og</text:p>");
  EXPECT_THROW(office::fill_odt(w2.finish(), kValues), office::PackageError);
}

}  // namespace
