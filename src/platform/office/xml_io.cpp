#include "platform/office/xml_io.h"

#include <algorithm>

#include "platform/office/office.h"

namespace platform::office::detail {

namespace {

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The deepest element of the tree, counted from the document's own element.
int depth_of(const pugi::xml_document& doc) {
  int depth = 0, deepest = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDepth) return deepest;  // no need to see the rest
      continue;
    }
    while (!n.next_sibling()) {
      n = n.parent();
      --depth;
      if (!n || n == doc) return deepest;
    }
    n = n.next_sibling();
  }
  return deepest;
}

// The length of the character that starts s[i] when XML cannot hold it,
// else 0. Bytes that are not UTF-8 pass: the parser has its own view.
std::size_t non_xml_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20) return b == '\t' || b == '\n' || b == '\r' ? 0 : 1;
  if (i + 2 >= s.size()) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b == 0xED && b1 >= 0xA0) return 3;                                // U+D800..U+DFFF
  if (b == 0xEF && b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)) return 3;  // U+FFFE, U+FFFF
  return 0;
}

bool is_text(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

std::string marks_as_line_feeds(std::string s) {
  for (char& c : s)
    if (c == kLineBreakMark) c = '\n';
  return s;
}

std::vector<std::string> split_at_marks(std::string_view s) {
  std::vector<std::string> pieces;
  for (std::size_t from = 0;;) {
    std::size_t at = s.find(kLineBreakMark, from);
    pieces.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

}  // namespace

void parse_xml(pugi::xml_document& doc, std::string_view xml, const std::string& part) {
  unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_pi |
                   pugi::parse_comments;
  auto r = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  if (!r) throw PackageError(Cause::xml_invalid, {part}, part + " is not valid XML");
  for (pugi::xml_node n : doc.children())
    if (n.type() == pugi::node_doctype) throw PackageError(Cause::xml_dtd, {part}, part + " declares a DTD");
  if (depth_of(doc) > kMaxDepth) {
    doc.reset();
    PackageError e(Cause::xml_too_deep, {part}, part + " nests past " + std::to_string(kMaxDepth) + " levels");
    e.limit = kMaxDepth;
    throw e;
  }
}

std::string write_xml(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(w.out);
}

std::string utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

bool has_non_xml_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (non_xml_at(s, i)) return true;
  return false;
}

std::string xml_chars(std::string_view s, std::string_view line_break) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = non_xml_at(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (s[i] == '\v' || s[i] == '\f') out += line_break;
    i += n;
  }
  return out;
}

void place_line_breaks(pugi::xml_document& doc, const PlaceBreaks& place) {
  walk(doc, [&](pugi::xml_node n) {
    if (is_text(n)) {
      std::string_view v = n.value();
      if (v.find(kLineBreakMark) != std::string_view::npos && !place(n, split_at_marks(v)))
        n.set_value(marks_as_line_feeds(n.value()).c_str());
      return false;
    }
    for (pugi::xml_attribute a : n.attributes())
      if (std::string_view(a.value()).find(kLineBreakMark) != std::string_view::npos)
        a.set_value(marks_as_line_feeds(a.value()).c_str());
    if (n.type() != pugi::node_element && std::string_view(n.value()).find(kLineBreakMark) != std::string_view::npos)
      n.set_value(marks_as_line_feeds(n.value()).c_str());  // comments, processing instructions
    return true;
  });
}

}  // namespace platform::office::detail
