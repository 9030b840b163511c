#include "app/chat/file_types.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/util/crypto.h"
#include "platform/util/text.h"

namespace novatrio::chat {

namespace {

constexpr std::array<std::string_view, 22> kGeneralTypes = {
    "text/csv",
    "text/html",
    "text/plain",
    "image/bmp",
    "image/gif",
    "image/jpg",
    "image/jpeg",
    "image/png",
    "image/webp",
    "application/pdf",
    "application/xml",
    "application/json",
    "application/zip",
    "application/x-zip-compressed",
    "application/x-7z-compressed",
    "application/x-rar-compressed",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation"};

constexpr std::string_view kUnknownType = "application/octet-stream";

unsigned char byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// A CMS (PKCS #7) structure in DER or BER: a SEQUENCE whose first member is
// an object identifier of 1.2.840.113549.1.7 (signed data, enveloped data…).
bool is_cms_binary(std::string_view b) {
  if (b.size() < 2 || byte(b, 0) != 0x30) return false;
  // The length: short form, indefinite (0x80), or 0x81..0x84 and its bytes.
  std::size_t at = 2;
  if (byte(b, 1) > 0x84) return false;
  if (byte(b, 1) > 0x80) at += byte(b, 1) - 0x80;
  static constexpr unsigned char kPkcs7[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
  if (b.size() < at + sizeof kPkcs7 + 1 || std::memcmp(b.data() + at, kPkcs7, sizeof kPkcs7) != 0) return false;
  unsigned char kind = byte(b, at + sizeof kPkcs7);
  return kind >= 1 && kind <= 6;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The same structure as base64 text, as some signing programs save it,
// with or without a PEM armour line.
bool is_cms_text(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && is_blank(b[i])) ++i;
  if (b.substr(i).starts_with("-----BEGIN ")) {
    auto eol = b.find('\n', i);
    if (eol == std::string_view::npos) return false;
    i = eol + 1;
  }
  // 24 characters decode to the 18 bytes the binary check reads.
  std::string text;
  for (; i < b.size() && text.size() < 24; ++i) {
    char c = b[i];
    if (is_blank(c)) continue;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    text.push_back(c);
  }
  if (text.size() < 24) return false;
  auto binary = platform::util::base64_decode(text);
  return binary && is_cms_binary(*binary);
}

bool is_cms(std::string_view b) { return is_cms_binary(b) || is_cms_text(b); }

// A mail message (RFC 5322, as a PEC message is saved): header fields from
// the first line to the blank line that ends them, each a name of visible
// characters and a colon, or the folded continuation of the one before. An
// mbox "From " line may come first.
bool is_mail_message(std::string_view b) {
  if (b.find('\0') != std::string_view::npos) return false;
  std::size_t i = 0;
  int fields = 0;
  bool first = true;
  while (i < b.size()) {
    auto eol = b.find('\n', i);
    if (eol == std::string_view::npos) break;  // the head ends inside a line
    std::string_view line = b.substr(i, eol - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    i = eol + 1;
    if (std::exchange(first, false) && line.starts_with("From ")) continue;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields == 0) return false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (char c : line.substr(0, colon))
      if (c < 33 || c > 126) return false;
    ++fields;
  }
  return fields > 0;
}

// An OLE compound file, the container of an Outlook message.
bool is_compound_file(std::string_view b) { return b.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }

// UTF-8 text without control characters other than tab, line and page
// breaks; a character cut by the end of the head counts as whole.
bool is_plain_text(std::string_view b) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto n = static_cast<std::int32_t>(b.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return i == n && b.size() == kContentHeadBytes && n - start < 1 + U8_COUNT_TRAIL_BYTES(p[start]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return false;
  }
  return true;
}

struct OfficeType {
  std::string_view extension;
  std::string_view media_type;
  std::string_view other_name;  // another media type browsers send for it, or none
  bool (*matches)(std::string_view head);
};

constexpr OfficeType kOfficeTypes[] = {
    {".p7m", "application/pkcs7-mime", "application/x-pkcs7-mime", is_cms},
    {".p7s", "application/pkcs7-signature", "application/x-pkcs7-signature", is_cms},
    {".eml", "message/rfc822", "", is_mail_message},
    {".msg", "application/vnd.ms-outlook", "", is_compound_file},
    {".md", "text/markdown", "text/x-markdown", is_plain_text},
};

const OfficeType* office_type(std::string_view declared, std::string_view filename) {
  for (const auto& t : kOfficeTypes)
    if (declared == t.media_type || (!t.other_name.empty() && declared == t.other_name)) return &t;
  if (declared != kUnknownType && !declared.empty()) return nullptr;
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string extension = platform::util::ascii_lower(filename.substr(dot));
  for (const auto& t : kOfficeTypes)
    if (extension == t.extension) return &t;
  return nullptr;
}

}  // namespace

AttachmentType classify_attachment(std::string_view declared, std::string_view filename, std::string_view head) {
  using V = AttachmentType::Verdict;
  if (std::find(kGeneralTypes.begin(), kGeneralTypes.end(), declared) != kGeneralTypes.end())
    return {V::accepted, std::string(declared), {}};
  const OfficeType* t = office_type(declared, filename);
  if (!t) return {V::type_refused, {}, {}};
  if (!t->matches(head)) return {V::content_refused, {}, std::string(t->extension)};
  return {V::accepted, std::string(t->media_type), {}};
}

}  // namespace novatrio::chat
