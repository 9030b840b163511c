#pragma once
// DOCX templates the engine cannot fill, with what the office layer reports
// (the cause, where it stands, the tag) and what the user then reads (parts
// of the Italian message the templates area words from it).
#include <string>
#include <vector>

#include "office_fixture.h"
#include "platform/office/office.h"

namespace officetest {

struct FaultyTemplate {
  const char* name;
  std::string body, header;
  platform::office::Cause cause;
  std::string part;
  platform::office::Section section;
  int paragraph;
  std::string tag;
  std::string fact;                  // the name, or a piece of the engine's message
  std::vector<std::string> message;  // substrings of the Italian message
};

// Filled with a context holding only cliente.nome and parti.
inline std::vector<FaultyTemplate> faulty_templates() {
  using platform::office::Cause;
  using platform::office::Section;
  const std::string body = "word/document.xml";
  return {
      {"unknown group", text_para("Intro") + para({run("Sig. {{ clie"), run("nti.nome }}", "<w:b/>")}), "",
       Cause::undefined, body, Section::body, 2, "{{ clienti.nome }}", "clienti",
       {"«clienti» non è un gruppo", "Tag «{{ clienti.nome }}» nel corpo del documento, paragrafo 2."}},
      {"syntax", text_para("{{ cliente.nome ) }}"), "", Cause::syntax, body, Section::body, 1,
       "{{ cliente.nome ) }}", "", {"sintassi", "Tag «{{ cliente.nome ) }}»", "paragrafo 1"}},
      {"block never closed", text_para("a") + text_para("b") + text_para("{% for p in parti %}") + text_para("{{ p }}"),
       "", Cause::syntax, body, Section::body, 3, "{% for p in parti %}", "never closed",
       {"Tag «{% for p in parti %}» nel corpo del documento, paragrafo 3", "never closed"}},
      {"unknown filter", text_para("{{ cliente.nome|maiuscolo }}"), "", Cause::syntax, body, Section::body, 1,
       "{{ cliente.nome|maiuscolo }}", "maiuscolo", {"«{{ cliente.nome|maiuscolo }}»", "maiuscolo"}},
      {"tag left open", text_para("ok") + text_para("Sig. {{ cliente.nome"), "", Cause::unclosed_tag, body,
       Section::body, 2, "{{ cliente.nome", "", {"il tag «{{ cliente.nome» non è chiuso", "paragrafo 2"}},
      {"in the header", text_para("{{ cliente.nome }}"), text_para("x") + text_para("{{ studio.nome }}"),
       Cause::undefined, "word/header1.xml", Section::header, 2, "{{ studio.nome }}", "studio",
       {"«studio»", "nell'intestazione (word/header1.xml), paragrafo 2"}},
      {"past a cap of the engine", text_para("ok") + text_para("{{ '%999999999d' % 1 }}"), "", Cause::limit, body,
       Section::body, 2, "{{ '%999999999d' % 1 }}", "string too large",
       {"supera i limiti consentiti", "string too large",
        "Tag «{{ '%999999999d' % 1 }}» nel corpo del documento, paragrafo 2"}},
      {"integer beyond 64 bits", text_para("{{ 100000000000000000000 }}"), "", Cause::syntax, body, Section::body, 1,
       "{{ 100000000000000000000 }}", "beyond 64 bits", {"beyond 64 bits", "paragrafo 1"}},
      {"condition across the paragraph", para({run("{% if nessuno %}inizio")}) + text_para("{% endif %}"), "",
       Cause::broken_structure, body, Section::body, 0, "", "", {"racchiudono parti incomplete", "nel corpo del documento"}},
  };
}

}  // namespace officetest
