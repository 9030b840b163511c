#pragma once
// Parsing and writing package parts so that they come back as they were:
// whitespace text, declarations, comments and processing instructions kept,
// no indentation added. No DTD is read and no entity beyond XML's own is
// expanded. Parts come from outside: a part nested past kMaxDepth levels is
// refused, and the tree is only ever walked without recursion.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace platform::office::detail {

// No real document nests this deep; a deeper one is built to exhaust.
inline constexpr int kMaxDepth = 256;

// Throws office::PackageError at the part when the XML does not parse,
// declares a DTD or nests past kMaxDepth.
void parse_xml(pugi::xml_document& doc, std::string_view xml, const std::string& part);
std::string write_xml(const pugi::xml_document& doc);

// Calls visit(node) for every node under root in document order; visit
// returns whether to go down into that node's children. It may add nodes
// that come after the one it visits, and remove none.
template <class Visit>
void walk(pugi::xml_node root, Visit&& visit) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (visit(n) && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (!n.next_sibling()) {
      n = n.parent();
      if (!n || n == root) return;
    }
    n = n.next_sibling();
  }
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string utf8_prefix(std::string_view s, std::size_t max);

// XML 1.0 cannot hold the control characters but tab, line feed and
// carriage return, nor U+FFFE, U+FFFF or surrogates; values pasted from
// other programs bring them (Word's line break U+000B, a page break
// U+000C, a bell). Whether s holds any of them:
bool has_non_xml_chars(std::string_view s);
// s without them; U+000B and U+000C, which were line breaks where they
// came from, become `line_break` instead.
std::string xml_chars(std::string_view s, std::string_view line_break);

// What xml_chars turns a line break into inside a part, so that the
// format's own break can take its place once the part is a tree.
inline constexpr char kLineBreakMark = '\v';

// Replaces every kLineBreakMark of the document. In a text node for which
// `place(node, pieces)` returns true, that function has put the pieces
// (the text split at the marks) in the tree with the format's line breaks
// between them; in any other text, and in attribute values, a mark becomes
// a line feed.
using PlaceBreaks = std::function<bool(pugi::xml_node text, const std::vector<std::string>& pieces)>;
void place_line_breaks(pugi::xml_document& doc, const PlaceBreaks& place);

}  // namespace platform::office::detail
