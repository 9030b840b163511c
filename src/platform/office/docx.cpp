// DOCX rendering: the package, its template parts, and errors in Italian.
#include <map>

#include "platform/jinja/error.h"
#include "platform/office/docx_prepare.h"
#include "platform/office/office.h"
#include "platform/office/xml_io.h"
#include "platform/zip/zip.h"

namespace platform::office {

namespace {

using detail::PreparedPart;

// No part of a real document comes near this; a larger one is a ZIP bomb.
constexpr std::uint64_t kMaxPartBytes = 64ull << 20;

struct TemplatePart {
  std::string name;   // entry name, without the leading '/'
  std::string place;  // "nel corpo del documento"
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The parts to render, from the package's content types.
std::vector<TemplatePart> template_parts(const zip::Reader& in) {
  pugi::xml_document types;
  detail::parse_xml(types, in.read("[Content_Types].xml", kMaxPartBytes), "[Content_Types].xml");
  std::vector<TemplatePart> parts;
  bool main = false;
  for (pugi::xml_node o : types.document_element().children("Override")) {
    std::string_view ct = o.attribute("ContentType").value();
    std::string name = o.attribute("PartName").value();
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (ct.find("wordprocessingml.") == std::string_view::npos && ct.find("ms-word.") == std::string_view::npos)
      continue;
    std::string place;
    if (ends_with(ct, "main+xml")) place = "nel corpo del documento", main = true;
    else if (ends_with(ct, ".header+xml")) place = "nell'intestazione (" + name + ")";
    else if (ends_with(ct, ".footer+xml")) place = "nel piè di pagina (" + name + ")";
    else if (ends_with(ct, ".footnotes+xml")) place = "nelle note a piè di pagina";
    else if (ends_with(ct, ".endnotes+xml")) place = "nelle note di chiusura";
    else continue;
    if (!in.find(name)) continue;
    parts.push_back({name, place});
  }
  if (!main) throw PackageError("Il file non è un documento DOCX valido: manca il testo principale.");
  return parts;
}

// The engine's line numbers count lines of the prepared source, which mean
// nothing to the user: the tag and paragraph say where instead.
std::string without_lines(std::string m) {
  for (std::size_t at; (at = m.find(" on line ")) != std::string::npos;) {
    std::size_t end = at + 9;
    while (end < m.size() && m[end] >= '0' && m[end] <= '9') ++end;
    m.erase(at, end - at);
  }
  return m;
}

std::string explain(const jinja::TemplateError& e) {
  switch (e.kind()) {
    case jinja::ErrorKind::syntax: return "la sintassi non è valida (" + without_lines(e.message()) + ")";
    case jinja::ErrorKind::undefined: {
      std::string m = e.message();
      auto a = m.find('\''), b = m.rfind('\'');
      if (a != std::string::npos && b > a)
        return "il nome «" + m.substr(a + 1, b - a - 1) + "» non è un gruppo né un valore disponibile";
      return "è usato un valore non definito";
    }
    case jinja::ErrorKind::limit: return "il risultato supera i limiti consentiti (" + e.message() + ")";
    case jinja::ErrorKind::runtime: break;
  }
  return "l'elaborazione non è riuscita (" + e.message() + ")";
}

[[noreturn]] void fail(const jinja::TemplateError& e, const TemplatePart& part, const PreparedPart& prep) {
  const detail::DocxTag* tag = e.line() > 0 ? detail::tag_at_line(prep, e.line()) : nullptr;
  std::string where = part.place;
  if (tag) where += ", paragrafo " + std::to_string(tag->paragraph);
  std::string msg = "Impossibile compilare il modello: " + explain(e) + ".";
  if (tag) msg += " Tag «" + tag->typed + "» " + where + ".";
  else msg += " Errore " + where + ".";
  throw TemplateError(msg, part.name, where, tag ? tag->typed : "", e.message());
}

// A loop or condition can leave a table cell without a paragraph, which
// word processors refuse; an empty one is put back.
bool fix_cells(pugi::xml_node n) {
  bool changed = false;
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (std::string_view(c.name()) == "w:tc" && !c.child("w:p")) {
      c.append_child("w:p");
      changed = true;
    }
    changed = fix_cells(c) || changed;
  }
  return changed;
}

std::string finish_part(std::string rendered, const TemplatePart& part) {
  pugi::xml_document doc;
  try {
    detail::parse_xml(doc, rendered, part.name);
  } catch (const PackageError&) {
    std::string msg = "Impossibile compilare il modello: i tag di condizione o di ciclo " + part.place +
                      " racchiudono parti incomplete del documento (ad esempio un {% if %} nel mezzo di un "
                      "paragrafo chiuso da un {% endif %} in un paragrafo a sé).";
    throw TemplateError(msg, part.name, part.place, "", "rendered XML does not parse");
  }
  if (!fix_cells(doc)) return rendered;
  return detail::write_xml(doc);
}

std::string render_part(const std::string& xml, const TemplatePart& part, const jinja::Environment& env,
                        const jinja::Value& context) {
  PreparedPart prep = detail::prepare_docx_part(xml, part.name, part.place);
  std::shared_ptr<const jinja::Template> tmpl;
  try {
    tmpl = env.compile(prep.source, part.name, true);
  } catch (const jinja::TemplateError& e) {
    fail(e, part, prep);
  }
  std::string out;
  try {
    out = env.render(*tmpl, context);
  } catch (const jinja::TemplateError& e) {
    fail(e, part, prep);
  }
  return finish_part(std::move(out), part);
}

zip::Reader open_package(std::string_view bytes) {
  try {
    zip::Reader in = zip::Reader::from_bytes(std::string(bytes));
    if (!in.find("[Content_Types].xml")) throw zip::Error("no content types");
    return in;
  } catch (const zip::Error&) {
    throw PackageError("Il file non è un documento DOCX valido.");
  }
}

}  // namespace

std::string render_docx(std::string_view docx, const jinja::Environment& env, const jinja::Value& context) {
  zip::Reader in = open_package(docx);
  std::map<std::string, std::string> rendered;
  try {
    for (const TemplatePart& part : template_parts(in))
      rendered[part.name] = render_part(in.read(part.name, kMaxPartBytes), part, env, context);
    zip::Writer out = zip::Writer::to_memory();
    for (std::size_t i = 0; i < in.entries().size(); ++i) {
      auto it = rendered.find(in.entries()[i].name);
      if (it != rendered.end()) out.add(it->first, std::move(it->second));
      else out.copy(in, i);
    }
    return out.finish();
  } catch (const zip::Error&) {
    throw PackageError("Il file DOCX è danneggiato o troppo grande per essere elaborato.");
  }
}

}  // namespace platform::office
