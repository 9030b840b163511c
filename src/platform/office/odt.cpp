// ODT filling: plain placeholder replacement over the package's XML.
#include <map>

#include "platform/office/office.h"
#include "platform/office/paragraph_text.h"
#include "platform/office/xml_io.h"
#include "platform/zip/zip.h"

namespace platform::office {

namespace {

using detail::ParagraphText;

constexpr std::uint64_t kMaxPartBytes = 64ull << 20;
constexpr const char* kMimetype = "application/vnd.oasis.opendocument.text";

bool named(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  std::string_view name = n.name();
  for (auto x : names)
    if (name == x) return true;
  return false;
}

void collect(pugi::xml_node n, ParagraphText& t) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      t.add(c);
    } else if (c.type() != pugi::node_element) {
      continue;
    } else if (named(c, {"text:span", "text:a", "text:meta", "text:ruby", "text:ruby-base"})) {
      collect(c, t);
    } else if (!c.first_child() && !named(c, {"text:s", "text:tab", "text:line-break"})) {
      continue;  // bookmarks, change marks, soft page breaks: no text of their own
    } else {
      t.add_break();  // spaces, tabs, notes, frames: a placeholder never runs across them
    }
  }
}

void find_paragraphs(pugi::xml_node n, std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (named(c, {"text:p", "text:h"})) out.push_back(c);
    find_paragraphs(c, out);
  }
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

// One pass: a value that itself looks like a placeholder is not filled again.
std::string replace_all(std::string_view xml, const Replacements& values) {
  std::string out;
  out.reserve(xml.size());
  std::size_t i = 0;
  while (i < xml.size()) {
    std::size_t at = xml.find("{{", i);
    if (at == std::string_view::npos) break;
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
  }
  out.append(xml.substr(i));
  return out;
}

std::string fill_part(const std::string& xml, const std::string& part, const Replacements& values,
                      bool paragraphs) {
  if (!paragraphs) return replace_all(xml, values);
  pugi::xml_document doc;
  detail::parse_xml(doc, xml, part);
  if (!join_split_placeholders(doc, values)) return replace_all(xml, values);
  return replace_all(detail::write_xml(doc), values);
}

}  // namespace

std::string fill_odt(std::string_view odt, const Replacements& values) {
  try {
    zip::Reader in = zip::Reader::from_bytes(std::string(odt));
    if (!in.find("content.xml")) throw PackageError("Il file non è un documento ODT valido.");
    std::map<std::string, std::string> filled;
    for (const char* part : {"content.xml", "styles.xml", "meta.xml"})
      if (in.find(part))
        filled[part] = fill_part(in.read(part, kMaxPartBytes), part, values, std::string_view(part) != "meta.xml");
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
    throw PackageError("Il file non è un documento ODT valido.");
  }
}

}  // namespace platform::office
