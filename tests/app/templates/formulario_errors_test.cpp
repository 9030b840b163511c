// The office layer reports why a template could not be filled; the user
// reads it in these words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../unit/office/faulty_templates.h"
#include "app/templates/formulario_errors.h"
#include "platform/jinja/jinja.h"

namespace f = novatrio::formulario;
namespace office = platform::office;
using office::Cause;
using office::Section;
using ::testing::HasSubstr;

namespace {

struct Worded {
  Cause cause;
  office::Place where;
  std::string tag, name;
  std::uint64_t limit;
  std::string detail;
  std::string message, place;
};

const Worded kWorded[] = {
    {Cause::not_docx, {}, "", "", 0, "", "Il file non è un documento DOCX valido.", ""},
    {Cause::docx_without_body, {}, "", "", 0, "", "Il file non è un documento DOCX valido: manca il testo principale.",
     ""},
    {Cause::docx_damaged, {}, "", "", 0, "", "Il file DOCX è danneggiato o troppo grande per essere elaborato.", ""},
    {Cause::not_odt, {}, "", "", 0, "", "Il file non è un documento ODT valido.", ""},
    {Cause::xml_invalid, {"word/document.xml"}, "", "", 0, "",
     "Il documento è danneggiato: la parte word/document.xml non è XML valido.", ""},
    {Cause::xml_dtd, {"content.xml"}, "", "", 0, "", "Il documento è danneggiato: la parte content.xml dichiara un DTD.",
     ""},
    {Cause::xml_too_deep, {"styles.xml"}, "", "", 256, "",
     "Il documento non può essere elaborato: la parte styles.xml annida gli elementi oltre 256 livelli.", ""},
    {Cause::unprocessable, {}, "", "", 0, "", "Il documento non può essere elaborato.", ""},
    {Cause::too_many_parts, {}, "", "", 2, "",
     "Impossibile compilare il modello: il documento ha più di 2 parti da compilare.", ""},
    {Cause::part_too_large, {"word/header2.xml", Section::header}, "", "", 8u << 20, "",
     "Impossibile compilare il modello: la parte word/header2.xml (nell'intestazione (word/header2.xml)) supera 8 MiB "
     "una volta decompressa.",
     "nell'intestazione (word/header2.xml)"},
    {Cause::part_too_large, {"[Content_Types].xml"}, "", "", 1000, "",
     "Impossibile compilare il modello: la parte [Content_Types].xml supera 1000 byte una volta decompressa.", ""},
    {Cause::syntax, {"word/document.xml", Section::body, 3}, "{{ a ) }}", "", 0, "unexpected ')'",
     "Impossibile compilare il modello: la sintassi non è valida (unexpected ')'). Tag «{{ a ) }}» nel corpo del "
     "documento, paragrafo 3.",
     "nel corpo del documento, paragrafo 3"},
    {Cause::undefined, {"word/footer1.xml", Section::footer, 1}, "{{ studio.nome }}", "studio", 0, "",
     "Impossibile compilare il modello: il nome «studio» non è un gruppo né un valore disponibile. Tag «{{ studio.nome "
     "}}» nel piè di pagina (word/footer1.xml), paragrafo 1.",
     "nel piè di pagina (word/footer1.xml), paragrafo 1"},
    {Cause::undefined, {"word/footnotes.xml", Section::footnotes, 2}, "{{ x() }}", "", 0, "",
     "Impossibile compilare il modello: è usato un valore non definito. Tag «{{ x() }}» nelle note a piè di pagina, "
     "paragrafo 2.",
     "nelle note a piè di pagina, paragrafo 2"},
    {Cause::limit, {"word/endnotes.xml", Section::endnotes}, "", "", 0, "at most 64 MiB of output",
     "Impossibile compilare il modello: il risultato supera i limiti consentiti (at most 64 MiB of output). Errore "
     "nelle note di chiusura.",
     "nelle note di chiusura"},
    {Cause::limit, {"content.xml", Section::text}, "", "", 0, "at most 10 s of processor time",
     "Impossibile compilare il modello: il risultato supera i limiti consentiti (at most 10 s of processor time). "
     "Errore nel testo del documento.",
     "nel testo del documento"},
    {Cause::runtime, {"word/document.xml", Section::body, 4}, "{{ 1 / 0 }}", "", 0, "division by zero",
     "Impossibile compilare il modello: l'elaborazione non è riuscita (division by zero). Tag «{{ 1 / 0 }}» nel corpo "
     "del documento, paragrafo 4.",
     "nel corpo del documento, paragrafo 4"},
    {Cause::unclosed_tag, {"word/document.xml", Section::body, 2}, "{{ cliente.nome", "", 0, "",
     "Impossibile compilare il modello: il tag «{{ cliente.nome» non è chiuso nello stesso paragrafo (nel corpo del "
     "documento, paragrafo 2).",
     "nel corpo del documento, paragrafo 2"},
    {Cause::broken_structure, {"word/document.xml", Section::body}, "", "", 0, "",
     "Impossibile compilare il modello: i tag di condizione o di ciclo nel corpo del documento racchiudono parti "
     "incomplete del documento (ad esempio un {% if %} nel mezzo di un paragrafo chiuso da un {% endif %} in un "
     "paragrafo a sé).",
     "nel corpo del documento"},
    {Cause::limit, {"styles.xml", Section::page_styles}, "", "", 0, "too many loop iterations",
     "Impossibile compilare il modello: il risultato supera i limiti consentiti (too many loop iterations). Errore "
     "nelle intestazioni e nei piè di pagina.",
     "nelle intestazioni e nei piè di pagina"},
    {Cause::limit, {"meta.xml", Section::properties}, "", "", 0, "at most 64 MiB of output",
     "Impossibile compilare il modello: il risultato supera i limiti consentiti (at most 64 MiB of output). Errore "
     "nelle proprietà del documento.",
     "nelle proprietà del documento"},
};

TEST(FillErrors, EachCauseIsWordedForTheUser) {
  for (const auto& c : kWorded) {
    SCOPED_TRACE(c.message);
    office::TemplateError e(c.cause, c.where, "summary");
    e.tag = c.tag;
    e.name = c.name;
    e.limit = c.limit;
    e.detail = c.detail;
    EXPECT_EQ(f::message_of(e), c.message);
    f::FillError shown = f::worded(e);
    EXPECT_EQ(shown.what(), c.message);
    EXPECT_EQ(shown.place, c.place);
    EXPECT_EQ(shown.part, c.where.part);
    EXPECT_EQ(shown.tag, c.tag);
  }
}

// A file that is not of its format names no part, place or tag on the page.
TEST(FillErrors, APackageErrorIsOnlyItsMessage) {
  office::PackageError e(Cause::xml_invalid, {"word/document.xml", Section::body, 2}, "summary");
  f::FillError shown = f::worded(e);
  EXPECT_STREQ(shown.what(), "Il documento è danneggiato: la parte word/document.xml non è XML valido.");
  EXPECT_EQ(shown.part, "");
  EXPECT_EQ(shown.place, "");
  EXPECT_EQ(shown.tag, "");
}

// Real templates through the office layer: the message names the faulty
// tag and where it stands.
TEST(FillErrors, NameTheFaultyTagAndWhereItStands) {
  using platform::jinja::List;
  using platform::jinja::Map;
  platform::jinja::Environment env;
  platform::jinja::Value context = Map{{"cliente", Map{{"nome", "Mario"}}}, {"parti", List{}}, {"nessuno", List{}}};
  for (const auto& c : officetest::faulty_templates()) {
    SCOPED_TRACE(c.name);
    try {
      office::render_docx(officetest::docx_package(c.body, c.header), env, context);
      ADD_FAILURE() << "no error";
    } catch (const office::TemplateError& e) {
      std::string message = f::worded(e).what();
      for (const auto& s : c.message) EXPECT_THAT(message, HasSubstr(s));
      EXPECT_THAT(message, HasSubstr("Impossibile compilare il modello"));
    }
  }
}

}  // namespace
