#include "platform/office/xml_io.h"

#include "platform/office/office.h"

namespace platform::office::detail {

namespace {

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

void parse_xml(pugi::xml_document& doc, std::string_view xml, const std::string& part) {
  unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_pi |
                   pugi::parse_comments;
  auto r = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  if (!r) throw PackageError("Il documento è danneggiato: la parte " + part + " non è XML valido.");
  for (pugi::xml_node n : doc.children())
    if (n.type() == pugi::node_doctype)
      throw PackageError("Il documento è danneggiato: la parte " + part + " dichiara un DTD.");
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

}  // namespace platform::office::detail
