#include "platform/net/mime.h"

#include "platform/util/crypto.h"
#include "platform/util/text.h"

namespace platform::net {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Bytes in one UTF-8 sequence starting with lead byte c.
std::size_t utf8_len(unsigned char c) {
  if (c >= 0xf0) return 4;
  if (c >= 0xe0) return 3;
  if (c >= 0xc0) return 2;
  return 1;
}

// Header values must not smuggle line breaks (nor other control
// characters, which some servers cut or refuse) into the message.
std::string one_line(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  return out;
}

void put_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void put_common(std::string& out, const MailHeaders& h) {
  put_header(out, "From", encode_address_header(h.from));
  put_header(out, "To", encode_address_header(h.to));
  put_header(out, "Subject", encode_header_text(h.subject));
  if (!h.cc.empty()) put_header(out, "Cc", encode_address_header(h.cc));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Inside a quoted parameter there is no folding: one encoded word whatever its length.
std::string filename_value(std::string_view name) {
  std::string v = one_line(name);
  if (is_ascii(v)) return v;
  return "=?utf-8?b?" + util::base64_encode(v) + "?=";
}

const char kTextType[] = "text/plain; charset=\"utf-8\"";

}  // namespace

std::string base64_lines(std::string_view bytes) {
  std::string b64 = util::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 76) out.append(b64, i, 76).append("\r\n");
  return out;
}

std::string encode_header_text(std::string_view value) {
  std::string v = one_line(value);
  if (is_ascii(v)) return v;
  // Each word carries at most 45 bytes (60 base64 characters + 12 of framing),
  // cut only between UTF-8 sequences.
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t end = i;
    while (end < v.size()) {
      std::size_t n = utf8_len(static_cast<unsigned char>(v[end]));
      if (end + n - i > 45) break;
      end += n;
    }
    if (end == i) end = std::min(v.size(), i + 1);
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + util::base64_encode(std::string_view(v).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string encode_address_header(std::string_view value) {
  std::string v = one_line(value);
  if (is_ascii(v)) return v;
  std::string out;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string_view entry = std::string_view(v).substr(start, comma - start);
    std::size_t lt = entry.rfind('<');
    if (!is_ascii(entry) && lt != std::string_view::npos) {
      std::string_view name = util::trim(entry.substr(0, lt));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      std::string prefix = (!entry.empty() && entry.front() == ' ') ? " " : "";
      out += prefix + encode_header_text(name) + " " + std::string(entry.substr(lt));
    } else {
      out += encode_header_text(entry);
    }
    if (comma == v.size()) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

std::string build_text_message(const MailHeaders& headers, std::string_view body) {
  std::string out;
  put_header(out, "MIME-Version", "1.0");
  put_header(out, "Content-Type", kTextType);
  put_header(out, "Content-Transfer-Encoding", "base64");
  put_common(out, headers);
  out += "\r\n";
  out += base64_lines(body);
  return out;
}

std::string build_mixed_message(const MailHeaders& headers, std::string_view body,
                                const std::vector<MimeAttachment>& attachments, std::string boundary) {
  if (boundary.empty()) boundary = "===============" + util::token_hex(12) + "==";
  std::string out;
  put_header(out, "MIME-Version", "1.0");
  put_header(out, "Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  put_common(out, headers);
  out += "\r\n";
  out += "--" + boundary + "\r\n";
  put_header(out, "Content-Type", kTextType);
  put_header(out, "MIME-Version", "1.0");
  put_header(out, "Content-Transfer-Encoding", "base64");
  out += "\r\n" + base64_lines(body) + "\r\n";
  for (const auto& a : attachments) {
    out += "--" + boundary + "\r\n";
    put_header(out, "Content-Type", one_line(a.maintype + "/" + a.subtype));
    put_header(out, "Content-Transfer-Encoding", "base64");
    put_header(out, "Content-Disposition", "attachment; filename=" + quoted(filename_value(a.filename)));
    out += "\r\n" + base64_lines(a.content) + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace platform::net
