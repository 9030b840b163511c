// DOCX rendering: the package, its template parts, and where an error stands.
#include <map>

#include "platform/jinja/error.h"
#include "platform/office/document_budget.h"
#include "platform/office/docx_prepare.h"
#include "platform/office/office.h"
#include "platform/office/xml_io.h"
#include "platform/zip/zip.h"

namespace platform::office {

namespace {

using detail::DocumentBudget;
using detail::PreparedPart;

struct TemplatePart {
  std::size_t index;  // of the entry
  Place place;        // the entry name, without the leading '/', and its section
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The parts to render, from the package's content types, each once.
std::vector<TemplatePart> template_parts(const zip::Reader& in, DocumentBudget& budget) {
  pugi::xml_document types;
  detail::parse_xml(types, budget.read(in, *in.find("[Content_Types].xml"), Section::none), "[Content_Types].xml");
  std::vector<TemplatePart> parts;
  bool main = false;
  for (pugi::xml_node o : types.document_element().children("Override")) {
    std::string_view ct = o.attribute("ContentType").value();
    std::string name = o.attribute("PartName").value();
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (ct.find("wordprocessingml.") == std::string_view::npos && ct.find("ms-word.") == std::string_view::npos)
      continue;
    Section section;
    if (ends_with(ct, "main+xml")) section = Section::body, main = true;
    else if (ends_with(ct, ".header+xml")) section = Section::header;
    else if (ends_with(ct, ".footer+xml")) section = Section::footer;
    else if (ends_with(ct, ".footnotes+xml")) section = Section::footnotes;
    else if (ends_with(ct, ".endnotes+xml")) section = Section::endnotes;
    else continue;
    auto index = in.find(name);
    if (!index || !budget.take_part(*index)) continue;
    parts.push_back({*index, {name, section}});
  }
  if (!main) throw PackageError(Cause::docx_without_body, {}, "no main part among the content types");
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

Cause cause_of(jinja::ErrorKind kind) {
  switch (kind) {
    case jinja::ErrorKind::syntax: return Cause::syntax;
    case jinja::ErrorKind::undefined: return Cause::undefined;
    case jinja::ErrorKind::limit: return Cause::limit;
    case jinja::ErrorKind::runtime: break;
  }
  return Cause::runtime;
}

// The name an undefined-name message quotes, or nothing.
std::string quoted_name(const std::string& m) {
  auto a = m.find('\''), b = m.rfind('\'');
  return a != std::string::npos && b > a ? m.substr(a + 1, b - a - 1) : std::string();
}

[[noreturn]] void fail(const jinja::TemplateError& e, const TemplatePart& part, const PreparedPart& prep) {
  if (e.kind() == jinja::ErrorKind::limit && e.line() == 0) DocumentBudget::refuse(e, part.place);
  const detail::DocxTag* tag = e.line() > 0 ? detail::tag_at_line(prep, e.line()) : nullptr;
  Place where = part.place;
  if (tag) where.paragraph = tag->paragraph;
  TemplateError out(cause_of(e.kind()), where, where.part + ": " + e.message());
  if (tag) out.tag = tag->typed;
  if (out.cause == Cause::undefined) out.name = quoted_name(e.message());
  out.detail = out.cause == Cause::syntax ? without_lines(e.message()) : e.message();
  throw out;
}

// A loop or condition can leave a table cell without a paragraph, which
// word processors refuse; an empty one is put back.
bool fix_cells(pugi::xml_node root) {
  bool changed = false;
  detail::walk(root, [&changed](pugi::xml_node c) {
    if (c.type() != pugi::node_element) return false;
    if (std::string_view(c.name()) == "w:tc" && !c.child("w:p")) {
      c.append_child("w:p");
      changed = true;
    }
    return true;
  });
  return changed;
}

// A line break of a value inside a run's text: the text ends, a w:br
// follows, the rest goes on in a text of its own.
bool place_docx_break(pugi::xml_node text, const std::vector<std::string>& pieces) {
  pugi::xml_node t = text.parent();
  if (std::string_view(t.name()) != "w:t" || std::string_view(t.parent().name()) != "w:r") return false;
  text.set_value(pieces[0].c_str());
  pugi::xml_node after = t;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    after = t.parent().insert_child_after("w:br", after);
    after = t.parent().insert_child_after("w:t", after);
    after.append_attribute("xml:space") = "preserve";
    after.append_child(pugi::node_pcdata).set_value(pieces[i].c_str());
  }
  return true;
}

std::string finish_part(std::string rendered, const TemplatePart& part) {
  // Values hold what they were typed or pasted with; XML holds less.
  bool breaks = false;
  if (detail::has_non_xml_chars(rendered)) {
    rendered = detail::xml_chars(rendered, std::string_view(&detail::kLineBreakMark, 1));
    breaks = rendered.find(detail::kLineBreakMark) != std::string::npos;
  }
  pugi::xml_document doc;
  try {
    detail::parse_xml(doc, rendered, part.place.part);
  } catch (const PackageError&) {
    throw TemplateError(Cause::broken_structure, part.place, part.place.part + ": rendered XML does not parse");
  }
  bool changed = fix_cells(doc);
  if (breaks) detail::place_line_breaks(doc, place_docx_break);
  if (!changed && !breaks) return rendered;
  return detail::write_xml(doc);
}

std::string render_part(const std::string& xml, const TemplatePart& part, const jinja::Environment& env,
                        const jinja::Value& context, DocumentBudget& budget) {
  PreparedPart prep = detail::prepare_docx_part(xml, part.place);
  budget.check_time(part.place);
  std::shared_ptr<const jinja::Template> tmpl;
  try {
    tmpl = env.compile(prep.source, part.place.part, true);
  } catch (const jinja::TemplateError& e) {
    fail(e, part, prep);
  }
  std::string out;
  try {
    out = env.render(*tmpl, context);
  } catch (const jinja::TemplateError& e) {
    fail(e, part, prep);
  }
  tmpl.reset();
  prep = {};
  std::string finished = finish_part(std::move(out), part);
  budget.check_time(part.place);
  return finished;
}

zip::Reader open_package(std::string_view bytes) {
  try {
    zip::Reader in = zip::Reader::from_bytes(std::string(bytes));
    if (!in.find("[Content_Types].xml")) throw zip::Error("no content types");
    return in;
  } catch (const zip::Error&) {
    throw PackageError(Cause::not_docx, {}, "not a DOCX package");
  }
}

}  // namespace

std::string render_docx(std::string_view docx, const jinja::Environment& env, const jinja::Value& context,
                        const DocumentLimits& limits) {
  zip::Reader in = open_package(docx);
  DocumentBudget budget(limits);
  std::map<std::string, std::string> rendered;
  try {
    for (const TemplatePart& part : template_parts(in, budget))
      rendered[part.place.part] =
          render_part(budget.read(in, part.index, part.place.section), part, env, context, budget);
    zip::Writer out = zip::Writer::to_memory();
    for (std::size_t i = 0; i < in.entries().size(); ++i) {
      auto it = rendered.find(in.entries()[i].name);
      if (it != rendered.end()) out.add(it->first, std::move(it->second));
      else out.copy(in, i);
    }
    return out.finish();
  } catch (const zip::Error&) {
    throw PackageError(Cause::docx_damaged, {}, "the DOCX archive failed while it was read or written");
  }
}

}  // namespace platform::office
