#pragma once
// Building mail messages: a base64 text/plain part, optionally inside a
// multipart/mixed with base64 attachments. Lines end in CRLF.
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct MimeAttachment {
  std::string filename;  // shown to the recipient
  std::string content;   // raw bytes
  std::string maintype;  // e.g. "application"
  std::string subtype;   // e.g. "pdf"
};

struct MailHeaders {
  std::string from;
  std::string to;
  std::string subject;
  std::string cc;  // written only when non-empty
};

// A text/plain message (utf-8, base64).
std::string build_text_message(const MailHeaders& headers, std::string_view body);
// A multipart/mixed message: the text part, then each attachment in order.
// An empty boundary picks a random one.
std::string build_mixed_message(const MailHeaders& headers, std::string_view body,
                                const std::vector<MimeAttachment>& attachments, std::string boundary = {});

// An unstructured header value: as is when ASCII, else RFC 2047 "B" encoded
// words in UTF-8, folded so that no line passes 76 characters.
std::string encode_header_text(std::string_view value);
// An address list ("Nome <a@b>, c@d"): only non-ASCII display names are encoded.
std::string encode_address_header(std::string_view value);

// Base64 in lines of 76 characters, each ending in CRLF.
std::string base64_lines(std::string_view bytes);

}  // namespace platform::net
