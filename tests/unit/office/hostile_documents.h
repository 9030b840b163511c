#pragma once
// Templates built to crash or exhaust the server: nesting past any real
// document, parts that inflate, parts listed again and again, loops and
// values that multiply. Small files, built here; shared by the office unit
// tests and the application's route tests.
#include <functional>
#include <string>
#include <vector>

#include "office_fixture.h"
#include "platform/office/office.h"

namespace officetest {

inline std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `open` n times, then `middle`, then `close` n times.
inline std::string nested(std::string_view open, std::string_view middle, std::string_view close, std::size_t n) {
  return repeated(open, n) + std::string(middle) + repeated(close, n);
}

// A DOCX with the given body and headers, each header listed `listings`
// times in [Content_Types].xml.
inline std::string docx_with_headers(const std::string& body, const std::vector<std::string>& headers,
                                     int listings = 1) {
  namespace zip = platform::zip;
  std::string ns = std::string("xmlns:w=\"") + kW + "\"";
  std::string wp = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"" +
      wp + "document.main+xml\"/>";
  for (std::size_t i = 0; i < headers.size(); ++i)
    for (int k = 0; k < listings; ++k)
      types +=
          "<Override PartName=\"/word/header" + std::to_string(i + 1) + ".xml\" ContentType=\"" + wp + "header+xml\"/>";
  auto w = zip::Writer::to_memory();
  w.add("[Content_Types].xml", types + "</Types>");
  w.add("word/document.xml", "<w:document " + ns + "><w:body>" + body + "</w:body></w:document>");
  for (std::size_t i = 0; i < headers.size(); ++i)
    w.add("word/header" + std::to_string(i + 1) + ".xml", "<w:hdr " + ns + ">" + headers[i] + "</w:hdr>");
  return w.finish();
}

// An ODT whose body (inside office:text) is `body`.
inline std::string odt_with_body(const std::string& body) {
  namespace zip = platform::zip;
  auto w = zip::Writer::to_memory();
  w.add("mimetype", "application/vnd.oasis.opendocument.text", zip::Method::store);
  w.add("content.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
        "<office:body><office:text>" +
            body + "</office:text></office:body></office:document-content>");
  return w.finish();
}

// The value a hostile template multiplies: a person's notes of this many characters.
inline constexpr std::size_t kLongNoteChars = 100'000;

struct HostileDocument {
  const char* label;
  const char* ext;  // "docx" or "odt"
  std::function<std::string()> build;
  platform::office::Cause cause;  // what the office layer reports
  const char* refusal;            // a part of the message the user reads
};

inline std::vector<HostileDocument> hostile_documents() {
  using platform::office::Cause;
  const std::string empty_loop =
      text_para("{% for i in range(3000) %}{% for j in range(3000) %}{% endfor %}{% endfor %}");
  return {
      {"nested_sdt", "docx",
       [] {
         return docx_with_headers(nested("<w:sdt><w:sdtContent>", text_para("x"), "</w:sdtContent></w:sdt>", 60'000),
                                  {});
       },
       Cause::xml_too_deep, "oltre 256 livelli"},
      {"nested_elements", "docx",
       [] { return docx_with_headers(nested("<w:customXml>", text_para("x"), "</w:customXml>", 100'000), {}); },
       Cause::xml_too_deep, "oltre 256 livelli"},
      {"nested_spans", "odt",
       [] {
         return odt_with_body("<text:p>" + nested("<text:span>", "{{ cliente.nome }}", "</text:span>", 100'000) +
                              "</text:p>");
       },
       Cause::xml_too_deep, "oltre 256 livelli"},
      {"nested_sections", "odt",
       [] { return odt_with_body(nested("<text:section>", "<text:p>x</text:p>", "</text:section>", 100'000)); },
       Cause::xml_too_deep, "oltre 256 livelli"},
      {"part_inflating_to_60_mib", "docx",
       [] {
         std::string p = text_para("{{ cliente.nome }}");
         return docx_with_headers(repeated(p, (60u << 20) / p.size() + 1), {});
       },
       Cause::part_too_large, "supera 8 MiB una volta decompressa"},
      {"forty_headers_of_60_mb", "docx",
       [] {
         std::string header =
             text_para("{% for i in range(60000) %}") + text_para(std::string(1000, 'x')) + text_para("{% endfor %}");
         return docx_with_headers(text_para("x"), std::vector<std::string>(40, header));
       },
       Cause::limit, "at most 64 MiB"},
      {"header_listed_300_times", "docx", [empty_loop] { return docx_with_headers(empty_loop, {empty_loop}, 300); },
       Cause::limit, "loop iterations"},
      {"huge_loop", "docx",
       [] {
         return docx_with_headers(
             text_para("{% for i in range(5000) %}{% for j in range(5000) %}{% endfor %}{% endfor %}"), {});
       },
       Cause::limit, "loop iterations"},
      {"odt_placeholders_times_long_value", "odt",
       [] { return odt_with_body(repeated("<text:p>{{ cliente.note }}</text:p>", 20'000)); }, Cause::limit,
       "at most 64 MiB"},
  };
}

}  // namespace officetest
