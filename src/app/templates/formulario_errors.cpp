#include "app/templates/formulario_errors.h"

namespace novatrio::formulario {

namespace {

namespace office = platform::office;
using office::Cause;

std::string section_text(const office::Place& where) {
  switch (where.section) {
    case office::Section::none: return "";
    case office::Section::body: return "nel corpo del documento";
    case office::Section::header: return "nell'intestazione (" + where.part + ")";
    case office::Section::footer: return "nel piè di pagina (" + where.part + ")";
    case office::Section::footnotes: return "nelle note a piè di pagina";
    case office::Section::endnotes: return "nelle note di chiusura";
    case office::Section::text: return "nel testo del documento";
    case office::Section::page_styles: return "nelle intestazioni e nei piè di pagina";
    case office::Section::properties: return "nelle proprietà del documento";
  }
  return "";
}

std::string mib(std::uint64_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " byte";
}

// What the engine found wrong, for "Impossibile compilare il modello: …".
std::string engine_fault(const office::Error& e) {
  switch (e.cause) {
    case Cause::syntax: return "la sintassi non è valida (" + e.detail + ")";
    case Cause::undefined:
      if (!e.name.empty()) return "il nome «" + e.name + "» non è un gruppo né un valore disponibile";
      return "è usato un valore non definito";
    case Cause::limit: return "il risultato supera i limiti consentiti (" + e.detail + ")";
    default: return "l'elaborazione non è riuscita (" + e.detail + ")";
  }
}

const std::string kCannotFill = "Impossibile compilare il modello: ";

}  // namespace

std::string place_text(const office::Place& where) {
  std::string text = section_text(where);
  if (where.paragraph > 0) text += ", paragrafo " + std::to_string(where.paragraph);
  return text;
}

std::string message_of(const office::Error& e) {
  const std::string& part = e.where.part;
  switch (e.cause) {
    case Cause::not_docx: return "Il file non è un documento DOCX valido.";
    case Cause::docx_without_body: return "Il file non è un documento DOCX valido: manca il testo principale.";
    case Cause::docx_damaged: return "Il file DOCX è danneggiato o troppo grande per essere elaborato.";
    case Cause::not_odt: return "Il file non è un documento ODT valido.";
    case Cause::xml_invalid: return "Il documento è danneggiato: la parte " + part + " non è XML valido.";
    case Cause::xml_dtd: return "Il documento è danneggiato: la parte " + part + " dichiara un DTD.";
    case Cause::xml_too_deep:
      return "Il documento non può essere elaborato: la parte " + part + " annida gli elementi oltre " +
             std::to_string(e.limit) + " livelli.";
    case Cause::unprocessable: return "Il documento non può essere elaborato.";
    case Cause::too_many_parts:
      return kCannotFill + "il documento ha più di " + std::to_string(e.limit) + " parti da compilare.";
    case Cause::part_too_large: {
      std::string section = place_text(e.where);
      return kCannotFill + "la parte " + part + (section.empty() ? "" : " (" + section + ")") + " supera " +
             mib(e.limit) + " una volta decompressa.";
    }
    case Cause::unclosed_tag:
      return kCannotFill + "il tag «" + e.tag + "» non è chiuso nello stesso paragrafo (" + place_text(e.where) + ").";
    case Cause::broken_structure:
      return kCannotFill + "i tag di condizione o di ciclo " + place_text(e.where) +
             " racchiudono parti incomplete del documento (ad esempio un {% if %} nel mezzo di un paragrafo chiuso "
             "da un {% endif %} in un paragrafo a sé).";
    case Cause::syntax:
    case Cause::undefined:
    case Cause::limit:
    case Cause::runtime: break;
  }
  std::string where = place_text(e.where);
  std::string text = kCannotFill + engine_fault(e) + ".";
  if (!e.tag.empty()) return text + " Tag «" + e.tag + "» " + where + ".";
  return text + " Errore " + where + ".";
}

FillError worded(const office::PackageError& e) { return FillError(message_of(e)); }

FillError worded(const office::TemplateError& e) {
  return FillError(message_of(e), e.where.part, place_text(e.where), e.tag);
}

}  // namespace novatrio::formulario
