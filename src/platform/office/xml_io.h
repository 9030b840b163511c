#pragma once
// Parsing and writing package parts so that they come back as they were:
// whitespace text, declarations, comments and processing instructions kept,
// no indentation added. No DTD is read and no entity beyond XML's own is
// expanded.
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace platform::office::detail {

// Throws office::PackageError naming the part when the XML does not parse.
void parse_xml(pugi::xml_document& doc, std::string_view xml, const std::string& part);
std::string write_xml(const pugi::xml_document& doc);

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string utf8_prefix(std::string_view s, std::size_t max);

}  // namespace platform::office::detail
