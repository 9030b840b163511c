// ODT filling: plain placeholder replacement over the package's XML.
#include <map>

#include "platform/office/document_budget.h"
#include "platform/office/office.h"
#include "platform/office/paragraph_text.h"
#include "platform/office/xml_io.h"
#include "platform/zip/zip.h"

namespace platform::office {

namespace {

using detail::DocumentBudget;
using detail::ParagraphText;

constexpr const char* kMimetype = "application/vnd.oasis.opendocument.text";

bool named(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  std::string_view name = n.name();
  for (auto x : names)
    if (name == x) return true;
  return false;
}

// The text of a paragraph, through the spans and links text stands in.
void collect(pugi::xml_node paragraph, ParagraphText& t) {
  detail::walk(paragraph, [&t](pugi::xml_node c) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      t.add(c);
    } else if (c.type() != pugi::node_element) {
    } else if (named(c, {"text:span", "text:a", "text:meta", "text:ruby", "text:ruby-base"})) {
      return true;
    } else if (!c.first_child() && !named(c, {"text:s", "text:tab", "text:line-break"})) {
      // bookmarks, change marks, soft page breaks: no text of their own
    } else {
      t.add_break();  // spaces, tabs, notes, frames: a placeholder never runs across them
    }
    return false;
  });
}

void find_paragraphs(pugi::xml_node root, std::vector<pugi::xml_node>& out) {
  detail::walk(root, [&out](pugi::xml_node c) {
    if (c.type() != pugi::node_element) return false;
    if (named(c, {"text:p", "text:h"})) out.push_back(c);
    return true;
  });
}

// Gathers each placeholder that formatting split over several spans into the
// span where it starts. Returns false when nothing was split.
bool join_split_placeholders(pugi::xml_document& doc, const Replacements& values) {
  std::vector<pugi::xml_node> paras;
  find_paragraphs(doc, paras);
  bool any = false;
  for (pugi::xml_node p : paras) {
    ParagraphText t;
    collect(p, t);
    const std::string& s = t.text();
    std::map<std::size_t, ParagraphText::Span> spans;
    for (const auto& [key, value] : values)
      for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + key.size()))
        if (t.crosses(at, at + key.size())) spans.emplace(at, ParagraphText::Span{at, at + key.size(), key});
    if (spans.empty()) continue;
    std::vector<ParagraphText::Span> ordered;
    for (auto& [at, span] : spans)
      if (ordered.empty() || ordered.back().end <= at) ordered.push_back(std::move(span));
    t.rewrite(ordered);
    any = true;
  }
  return any;
}

// A line break of a value in the text of a paragraph or span: a
// text:line-break between the pieces.
bool place_odt_break(pugi::xml_node text, const std::vector<std::string>& pieces) {
  if (!named(text.parent(), {"text:p", "text:h", "text:span", "text:a"})) return false;
  text.set_value(pieces[0].c_str());
  pugi::xml_node after = text;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    after = text.parent().insert_child_after("text:line-break", after);
    after = text.parent().insert_child_after(pugi::node_pcdata, after);
    after.set_value(pieces[i].c_str());
  }
  return true;
}

void append_escaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// One part being filled: its place for errors and the document's budget,
// which the output is charged to as it grows.
struct PartFill {
  Place where;
  DocumentBudget& budget;
};

// One pass: a value that itself looks like a placeholder is not filled again.
std::string replace_all(std::string_view xml, const Replacements& values, PartFill& fill) {
  std::string out;
  out.reserve(xml.size());
  std::size_t i = 0;
  auto spend = [&](std::size_t before) { fill.budget.spend_output(out.size() - before, fill.where); };
  while (i < xml.size()) {
    std::size_t at = xml.find("{{", i);
    if (at == std::string_view::npos) break;
    std::size_t before = out.size();
    out.append(xml.substr(i, at - i));
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& kv : values)
      if (xml.compare(at, kv.first.size(), kv.first) == 0) {
        hit = &kv;
        break;
      }
    if (hit) {
      append_escaped(out, hit->second);
      i = at + hit->first.size();
    } else {
      out += "{{";
      i = at + 2;
    }
    spend(before);
  }
  std::size_t before = out.size();
  out.append(xml.substr(i));
  spend(before);
  return out;
}

// Values as XML can hold them: in a part that is parsed again their line
// breaks are marked, to become text:line-break there; in the metadata,
// plain text, they are line feeds.
Replacements xml_values(const Replacements& values, bool marks) {
  Replacements out;
  out.reserve(values.size());
  std::string_view line_break = marks ? std::string_view(&detail::kLineBreakMark, 1) : "\n";
  for (const auto& [key, value] : values)
    out.emplace_back(key, detail::has_non_xml_chars(value) ? detail::xml_chars(value, line_break) : value);
  return out;
}

std::string fill_part(const std::string& xml, const Replacements& raw, PartFill& fill, bool paragraphs) {
  Replacements values = xml_values(raw, paragraphs);
  if (!paragraphs) return replace_all(xml, values, fill);
  pugi::xml_document doc;
  detail::parse_xml(doc, xml, fill.where.part);
  std::string filled = join_split_placeholders(doc, values) ? replace_all(detail::write_xml(doc), values, fill)
                                                            : replace_all(xml, values, fill);
  fill.budget.check_time(fill.where);
  if (filled.find(detail::kLineBreakMark) == std::string::npos) return filled;
  doc.reset();
  detail::parse_xml(doc, filled, fill.where.part);
  filled.clear();
  detail::place_line_breaks(doc, place_odt_break);
  return detail::write_xml(doc);
}

}  // namespace

std::string fill_odt(std::string_view odt, const Replacements& values, const DocumentLimits& limits) {
  try {
    zip::Reader in = zip::Reader::from_bytes(std::string(odt));
    if (!in.find("content.xml")) throw PackageError(Cause::not_odt, {}, "no content.xml");
    DocumentBudget budget(limits);
    std::map<std::string, std::string> filled;
    static const std::pair<const char*, Section> kParts[] = {
        {"content.xml", Section::text}, {"styles.xml", Section::page_styles}, {"meta.xml", Section::properties}};
    for (const auto& [part, section] : kParts) {
      auto index = in.find(part);
      if (!index || !budget.take_part(*index)) continue;
      PartFill fill{{part, section}, budget};
      filled[part] = fill_part(budget.read(in, *index, section), values, fill, section != Section::properties);
    }
    // The media type comes first and stored, as the format asks.
    zip::Writer out = zip::Writer::to_memory();
    auto mime = in.find("mimetype");
    out.add("mimetype", mime ? in.read(*mime, 1024) : std::string(kMimetype), zip::Method::store);
    for (std::size_t i = 0; i < in.entries().size(); ++i) {
      const std::string& name = in.entries()[i].name;
      if (name == "mimetype") continue;
      auto it = filled.find(name);
      if (it != filled.end()) out.add(name, std::move(it->second));
      else out.copy(in, i);
    }
    return out.finish();
  } catch (const zip::Error&) {
    throw PackageError(Cause::not_odt, {}, "not an ODT package");
  }
}

}  // namespace platform::office
