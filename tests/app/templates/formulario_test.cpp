// The template library and the fill-in context of generated documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/templates/formulario.h"
#include "app/templates/formulario_context.h"
#include "app_fixture.h"
#include "platform/web/error.h"

namespace fs = std::filesystem;
namespace f = novatrio::formulario;
using novatrio::Persona;
using novatrio::Pratica;
using novatrio::Utente;
using platform::web::HttpError;

namespace {

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> relpaths(const std::vector<f::TemplateEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.relpath);
  return out;
}

// The status and detail of the HttpError that fn throws.
template <class Fn>
std::pair<int, std::string> http_error(Fn fn) {
  try {
    fn();
  } catch (const HttpError& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {0, "no error"};
}

class Library : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path lib = tmp.path() / "lavoro" / "Formulario";
};

TEST_F(Library, ListsTemplatesOutsideOutputFoldersInCaseInsensitiveOrder) {
  touch(lib / "Contratti/locazione.docx");
  touch(lib / "atto.odt");
  touch(lib / "Output/atto_compilato.docx");
  auto simple = f::list_templates(lib);
  EXPECT_EQ(relpaths(simple), (std::vector<std::string>{"atto.odt", "Contratti/locazione.docx"}));
  auto groups = f::group_templates(simple);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "");
  EXPECT_EQ(groups[0].second[0].name, "atto.odt");
  EXPECT_EQ(groups[1].first, "Contratti");
  EXPECT_EQ(groups[1].second[0].display_name, "locazione");
  EXPECT_EQ(groups[1].second[0].folder, "Contratti");

  touch(lib / "b.DOCX");
  touch(lib / "A.docx");
  touch(lib / "note.txt");
  touch(lib / "Contratti/Output/vecchio.odt");
  touch(lib / "varie/output/minuscolo.ODT");  // only "Output" as written is left out
  touch(lib / "Varie/Zeta.docx");
  touch(tmp.path() / "fuori.docx");
  fs::create_symlink(tmp.path() / "fuori.docx", lib / "collegato.docx");
  fs::create_symlink(lib / "A.docx", lib / "alias.docx");
  auto all = f::list_templates(lib);
  EXPECT_EQ(relpaths(all), (std::vector<std::string>{"A.docx", "alias.docx", "atto.odt", "b.DOCX",
                                                     "Contratti/locazione.docx", "varie/output/minuscolo.ODT",
                                                     "Varie/Zeta.docx"}));
  auto grouped = f::group_templates(all);
  std::vector<std::string> folders;
  for (const auto& [folder, entries] : grouped) folders.push_back(folder);
  EXPECT_EQ(folders, (std::vector<std::string>{"", "Contratti", "Varie", "varie/output"}));
  EXPECT_EQ(relpaths(grouped[0].second), (std::vector<std::string>{"A.docx", "alias.docx", "atto.odt", "b.DOCX"}));
  // As the page receives them.
  auto value = f::grouped_value(grouped);
  EXPECT_EQ(value.as_map().get("Contratti").as_list()[0].as_map().get("relpath").str(), "Contratti/locazione.docx");
}

TEST_F(Library, ResolvesOnlyFilesInsideTheLibrary) {
  touch(lib / "Contratti/locazione.docx");
  touch(tmp.path() / "lavoro/config/app.yaml");
  fs::create_symlink(tmp.path() / "lavoro/config/app.yaml", lib / "link.docx");
  fs::create_directory_symlink(tmp.path() / "lavoro/config", lib / "Cartella");
  fs::create_symlink(lib / "Contratti/locazione.docx", lib / "interno.docx");
  EXPECT_EQ(f::resolve_template(lib, "Contratti/locazione.docx"), fs::canonical(lib / "Contratti/locazione.docx"));
  EXPECT_EQ(f::resolve_template(lib, "Contratti/../Contratti/./locazione.docx"),
            fs::canonical(lib / "Contratti/locazione.docx"));
  EXPECT_EQ(f::resolve_template(lib, "interno.docx"), fs::canonical(lib / "Contratti/locazione.docx"));
  for (const char* bad : {"../config/app.yaml", "link.docx", "Cartella/app.yaml", "manca.docx", "Contratti", "",
                          "/etc/passwd", "Contratti/../../config/app.yaml"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(http_error([&] { f::resolve_template(lib, bad); }), std::make_pair(404, std::string("Template non trovato.")));
  }
}

TEST_F(Library, UploadsKeepTheirNameOrTheFirstFreeNumberedOne) {
  auto save = [](const std::string& content) { return [content](const fs::path& p) { touch(p, content); }; };
  EXPECT_EQ(f::store_in_library(lib, "Ricorso.DOCX", save("uno")), "Ricorso.DOCX");
  EXPECT_EQ(f::store_in_library(lib, "Ricorso.DOCX", save("due")), "Ricorso_1.DOCX");
  EXPECT_EQ(f::store_in_library(lib, "C:\\Documenti\\Ricorso.DOCX", save("tre")), "Ricorso_2.DOCX");
  EXPECT_EQ(f::store_in_library(lib, "../../atto.odt", save("quattro")), "atto.odt");
  EXPECT_EQ(testkit::read_file(lib / "Ricorso.DOCX"), "uno");
  EXPECT_EQ(testkit::read_file(lib / "Ricorso_1.DOCX"), "due");
  EXPECT_FALSE(fs::exists(tmp.path() / "atto.odt"));
  EXPECT_EQ(relpaths(f::list_templates(lib)),
            (std::vector<std::string>{"atto.odt", "Ricorso.DOCX", "Ricorso_1.DOCX", "Ricorso_2.DOCX"}));

  EXPECT_EQ(http_error([&] { f::store_in_library(lib, "", save("")); }),
            std::make_pair(400, std::string("Nessun file selezionato.")));
  for (const char* other : {"atto.pdf", "atto.docx.exe", "cartella/"})
    EXPECT_EQ(http_error([&] { f::store_in_library(lib, other, save("")); }),
              std::make_pair(400, std::string("Caricare un file .docx o .odt.")))
        << other;
}

TEST_F(Library, OneOffCopiesAreNamedByTimeAndRemovedAfterADay) {
  fs::path dir = tmp.path() / "allegati" / "tmp_formulario";
  auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(1718031234123456));
  auto save = [](const fs::path& p) { touch(p, "modello"); };
  auto a = f::store_oneoff(dir, "Diffida.ODT", save, now);
  auto b = f::store_oneoff(dir, "x/y/Diffida.docx", save, now);
  EXPECT_EQ(a.path.filename(), "uploaded_1718031234.123456.odt");
  EXPECT_EQ(a.format, f::Format::odt);
  EXPECT_EQ(b.path.filename(), "uploaded_1718031234.123456.docx");
  auto c = f::store_oneoff(dir, "Diffida.docx", save, now);
  EXPECT_EQ(c.path.filename(), "uploaded_1718031234.123457.docx");
  EXPECT_EQ(testkit::read_file(c.path), "modello");
  EXPECT_EQ(http_error([&] { f::store_oneoff(dir, "Diffida.rtf", save, now); }),
            std::make_pair(400, std::string("Devi caricare un file .docx o .odt da usare come template.")));

  touch(dir / "altro.txt");
  auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(a.path, two_days_ago);
  fs::last_write_time(dir / "altro.txt", two_days_ago);
  EXPECT_EQ(f::remove_old_oneoffs(dir), 1u);
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_TRUE(fs::exists(b.path));
  EXPECT_TRUE(fs::exists(dir / "altro.txt"));
}

TEST(FormularioNames, OutputNameAndMediaTypes) {
  platform::util::DateTime t(platform::util::Date(2025, 3, 4), 5, 6, 7, 890000);
  EXPECT_EQ(f::output_name(t, f::Format::docx), "modello_compilato_20250304_050607.docx");
  EXPECT_EQ(f::output_name(t, f::Format::odt), "modello_compilato_20250304_050607.odt");
  EXPECT_STREQ(f::media_type(f::Format::docx),
               "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_STREQ(f::media_type(f::Format::odt), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(f::format_of("a.DocX"), f::Format::docx);
  EXPECT_EQ(f::format_of("a.odt.bak"), std::nullopt);
}

}  // namespace
