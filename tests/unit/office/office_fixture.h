#pragma once
// Small DOCX and ODT packages built in the tests, and the real readers
// (python-docx, odfpy from Debian) that read the results back; the peak of
// resident memory while something runs.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/zip/zip.h"

namespace officetest {

namespace fs = std::filesystem;

inline std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// ---- DOCX pieces

inline const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// One run; props is the inside of w:rPr ("<w:b/>").
inline std::string run(std::string_view text, std::string_view props = "") {
  std::string r = "<w:r>";
  if (!props.empty()) r += "<w:rPr>" + std::string(props) + "</w:rPr>";
  return r + "<w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r>";
}
inline std::string para(std::initializer_list<std::string> runs) {
  std::string p = "<w:p>";
  for (const auto& r : runs) p += r;
  return p + "</w:p>";
}
// A paragraph of one plain run.
inline std::string text_para(std::string_view text) { return para({run(text)}); }
inline std::string row(std::initializer_list<std::string> cells) {
  std::string r = "<w:tr>";
  for (const auto& c : cells) r += "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr>" + text_para(c) + "</w:tc>";
  return r + "</w:tr>";
}
inline std::string table(std::initializer_list<std::string> rows) {
  std::string t = "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid>"
                  "<w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid>";
  for (const auto& r : rows) t += r;
  return t + "</w:tbl>";
}

// A DOCX whose body, header and footer are the given inner XML.
inline std::string docx_package(const std::string& body, const std::string& header = "",
                                const std::string& footer = "") {
  namespace zip = platform::zip;
  std::string ns = std::string("xmlns:w=\"") + kW +
                   "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  std::string wp = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  auto w = zip::Writer::to_memory();
  w.add("[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" ContentType=\"" + wp + "document.main+xml\"/>"
        "<Override PartName=\"/word/header1.xml\" ContentType=\"" + wp + "header+xml\"/>"
        "<Override PartName=\"/word/footer1.xml\" ContentType=\"" + wp + "footer+xml\"/></Types>");
  w.add("_rels/.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  w.add("word/_rels/document.xml.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "header\" Target=\"header1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "footer\" Target=\"footer1.xml\"/></Relationships>");
  w.add("word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document " + ns +
                                 "><w:body>" + body +
                                 "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId1\"/>"
                                 "<w:footerReference w:type=\"default\" r:id=\"rId2\"/></w:sectPr></w:body></w:document>");
  w.add("word/header1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:hdr " + ns + ">" +
                                (header.empty() ? text_para("") : header) + "</w:hdr>");
  w.add("word/footer1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:ftr " + ns + ">" +
                                (footer.empty() ? text_para("") : footer) + "</w:ftr>");
  w.add("word/media/logo.png", std::string("\x89PNG\r\n\x1a\n", 8), zip::Method::store);
  return w.finish();
}

// ---- ODT

// An ODT whose text is the given paragraphs (<text:p>…</text:p>); `picture`,
// when given, is stored beside them as an image of the package.
inline std::string odt_package(const std::string& paragraphs, const std::string& picture = "") {
  namespace zip = platform::zip;
  auto w = zip::Writer::to_memory();
  w.add("mimetype", "application/vnd.oasis.opendocument.text", zip::Method::store);
  w.add("META-INF/manifest.xml",
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
        "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
        "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
        "</manifest:manifest>");
  w.add("content.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\"><office:body>"
        "<office:text>" + paragraphs + "</office:text></office:body></office:document-content>");
  if (!picture.empty()) w.add("Pictures/sfondo.png", picture, zip::Method::store);
  return w.finish();
}

// ---- running the readers

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "novatrio-office-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline bool python_has(const std::string& module) {
  return std::system(("/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// Writes the bytes to a file and runs the reader script of this folder on it.
inline nlohmann::json read_with(const std::string& script, const std::string& bytes, const std::string& ext) {
  TempDir dir;
  fs::path file = dir.path() / ("doc." + ext);
  std::ofstream(file, std::ios::binary) << bytes;
  fs::path py = fs::path(NOVATRIO_SOURCE_DIR) / "tests/unit/office" / script;
  std::string out = command_output("/usr/bin/python3 '" + py.string() + "' '" + file.string() + "' 2>&1");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("the reader failed: " + out);
  return j;
}

// A field of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
inline std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) << 10;
  return 0;
}

// What the sanitizers add to the same work's resident memory: shadow
// memory, and freed blocks held back instead of reused.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kResidentScale = 6;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kResidentScale = 3;
#else
inline constexpr std::uint64_t kResidentScale = 1;
#endif

// How far this process's resident memory rose, at its peak, above where it
// stood when fn started.
template <class Fn>
std::uint64_t peak_resident_growth(Fn&& fn) {
  ::malloc_trim(0);  // what earlier work freed no longer counts as resident
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::uint64_t before = status_bytes("VmRSS");
  fn();
  std::uint64_t peak = status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

}  // namespace officetest
