#pragma once
// Reading the XML exports of the office's previous programs: one careful
// parse shared by the three imports. No document type is ever read: a file
// that declares entities is refused, nothing beyond XML's own five entities
// and character references is expanded, nothing outside the file is opened.
// Size and markup are bounded before the tree is built, so that a hostile
// file costs little time and memory.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace novatrio::xml_import {

// Larger uploads are refused before they are read.
inline constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
// Tags ("<") a file may hold: one per eight bytes of the largest file, so
// that an export of 64 MiB fits even written without indentation and with
// many empty fields ("<spese/>").
inline constexpr std::size_t kMaxTags = kMaxFileBytes / 8;
// What building one file's tree may allocate (the text and its nodes): an
// export of 64 MiB takes some 300 MiB; a file made of little else than
// tags is refused here instead of growing the tree to a gigabyte.
inline constexpr std::size_t kMaxTreeBytes = 512u << 20;

// A file that is not XML this system reads; what() is the Italian reason,
// with its line where there is one (what follows "XML non valido: ").
class XmlError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The reason given for a file over kMaxFileBytes.
std::string too_large_message();

// How the bytes are turned into text.
enum class Encoding {
  // As the file says: a byte-order mark (UTF-8, UTF-16), else the encoding
  // its declaration names (UTF-8 when none; ISO-8859-1, ISO-8859-15 and
  // Windows-1252 are converted). Bytes that are not of that encoding fail.
  declared,
  // Already UTF-8 text (the caller decoded it); a declaration is ignored.
  utf8,
};

// Parses `bytes` into `doc`: one root element, no entity declarations,
// every reference one of XML's own, only characters XML allows. Text nodes
// keep their references as written: read them with opening_text. Throws
// XmlError.
void load(pugi::xml_document& doc, std::string_view bytes, Encoding encoding);

// The text that opens element `e`: its character data (references
// resolved, CDATA as is) up to its first child element. "" for a null node.
std::string opening_text(pugi::xml_node e);
// opening_text of the first child element named `name` ("" when there is none).
std::string child_text(pugi::xml_node parent, const char* name);

// UTF-8 text of uploaded bytes: a leading byte-order mark dropped, and every
// ill-formed sequence left out (one maximal invalid subpart at a time).
std::string decode_utf8_lenient(std::string_view bytes);

}  // namespace novatrio::xml_import
