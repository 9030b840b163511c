#include "app/registry/import_xml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/core/registry.h"
#include "platform/money/decimal.h"

#include "platform/util/utf8.h"

namespace novatrio::xml_import {

using platform::util::append_utf8;

namespace {

// ---- bytes to UTF-8 ----------------------------------------------------------

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string utf16_to_utf8(std::string_view b, bool big_endian) {
  if (b.size() % 2) throw XmlError("il file UTF-16 termina a metà di un carattere");
  auto unit = [&](std::size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) throw XmlError("sequenza UTF-16 non valida");
    if (u >= 0xD800 && u <= 0xDBFF) {
      char32_t low = i + 3 < b.size() ? unit(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) throw XmlError("sequenza UTF-16 non valida");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, u);
  }
  return out;
}

// The single-byte encodings an Italian office's programs write. Each maps
// the bytes from 0x80 up; 0 marks a byte the encoding leaves undefined.
std::string single_byte_to_utf8(std::string_view b, const std::array<char32_t, 128>& high, std::string_view name) {
  std::string out;
  out.reserve(b.size() + b.size() / 8);
  for (char ch : b) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
      continue;
    }
    char32_t cp = high[c - 0x80];
    if (!cp)
      throw XmlError("il byte 0x" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15] +
                     " non appartiene alla codifica " + std::string(name));
    append_utf8(out, cp);
  }
  return out;
}

std::array<char32_t, 128> latin1_table() {
  std::array<char32_t, 128> t{};
  for (unsigned i = 0; i < 128; ++i) t[i] = 0x80 + i;
  return t;
}

std::array<char32_t, 128> latin9_table() {
  auto t = latin1_table();
  const std::pair<unsigned, char32_t> changes[] = {{0xA4, 0x20AC}, {0xA6, 0x160}, {0xA8, 0x161}, {0xB4, 0x17D},
                                                   {0xB8, 0x17E},  {0xBC, 0x152}, {0xBD, 0x153}, {0xBE, 0x178}};
  for (auto [byte, cp] : changes) t[byte - 0x80] = cp;
  return t;
}

std::array<char32_t, 128> cp1252_table() {
  auto t = latin1_table();
  const char32_t c1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                           0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                           0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::copy(std::begin(c1), std::end(c1), t.begin());
  return t;
}

// The encoding named by the XML declaration, lower-cased; "" without one.
std::string declared_encoding(std::string_view b) {
  if (!starts_with(b, "<?xml") || b.size() < 6 || !std::strchr(" \t\r\n", b[5])) return {};
  std::string_view decl = b.substr(0, std::min<std::size_t>(b.find("?>"), 1024));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 8;
  while (i < decl.size() && std::strchr(" \t\r\n", decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && std::strchr(" \t\r\n", decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  std::size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos) return {};
  return ascii_lower(std::string(decl.substr(i + 1, end - i - 1)));
}

// The file as UTF-8: a view of `b` itself when it is UTF-8 already, else
// the converted text kept in `storage`.
std::string_view to_utf8(std::string_view b, Encoding encoding, std::string& storage) {
  if (encoding == Encoding::utf8) return b;
  if (starts_with(b, kUtf8Bom)) return b.substr(kUtf8Bom.size());
  if (starts_with(b, std::string_view("\xFF\xFE\0\0", 4)) || starts_with(b, std::string_view("\0\0\xFE\xFF", 4)))
    throw XmlError("la codifica UTF-32 non è supportata (usare UTF-8)");
  if (starts_with(b, "\xFE\xFF")) return storage = utf16_to_utf8(b.substr(2), true);
  if (starts_with(b, "\xFF\xFE")) return storage = utf16_to_utf8(b.substr(2), false);
  std::string name = declared_encoding(b);
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii") return b;
  if (name == "iso-8859-1" || name == "latin1" || name == "latin-1" || name == "iso8859-1") {
    static const auto t = latin1_table();
    return storage = single_byte_to_utf8(b, t, "ISO-8859-1");
  }
  if (name == "iso-8859-15" || name == "latin-9" || name == "latin9" || name == "iso8859-15") {
    static const auto t = latin9_table();
    return storage = single_byte_to_utf8(b, t, "ISO-8859-15");
  }
  if (name == "windows-1252" || name == "cp1252") {
    static const auto t = cp1252_table();
    return storage = single_byte_to_utf8(b, t, "Windows-1252");
  }
  // The name comes from bytes not yet checked: only its plain characters are shown.
  std::string shown;
  for (char c : name.substr(0, 40))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') shown += c;
  throw XmlError("la codifica «" + shown + "» non è supportata (usare UTF-8)");
}

// ---- characters and references ---------------------------------------------

std::string at_line(std::size_t line) { return " (riga " + std::to_string(line) + ")"; }

// One step through UTF-8 text at s[i]: a well-formed sequence with its code
// point, or the maximal ill-formed subpart (the lead byte and the
// continuation bytes still acceptable after it) that a reader leaves out.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
  char32_t cp = 0;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true, c};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    auto cc = static_cast<unsigned char>(s[i + k]);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return {k, false, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {n, true, cp};
}

bool xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Every character one XML allows, as well-formed UTF-8; and not more tags
// than kMaxTags. Runs before the tree is built.
void check_characters(std::string_view s) {
  std::size_t line = 1, tags = 0;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_step(s, i);
    if (!step.valid) throw XmlError("sequenza UTF-8 non valida" + at_line(line));
    if (!xml_char(step.cp)) throw XmlError("carattere non ammesso in XML" + at_line(line));
    if (step.cp == '\n') ++line;
    if (step.cp == '<' && ++tags > kMaxTags)
      throw XmlError("il file contiene più di " + platform::money::Decimal(kMaxTags).to_italian(0) + " tag");
    i += step.length;
  }
}

// The reference at text[i] ('&'): its length and the characters it stands
// for, or a reason.
struct Reference {
  std::size_t length = 0;
  std::string text;
  std::string problem;
};

Reference read_reference(std::string_view text, std::size_t i) {
  std::size_t semi = text.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 40) return {0, {}, "«&» senza un riferimento (scrivere &amp;amp;)"};
  std::string_view name = text.substr(i + 1, semi - i - 1);
  Reference r{semi - i + 1, {}, {}};
  static const std::pair<std::string_view, char> kOwn[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (auto [own, c] : kOwn)
    if (name == own) {
      r.text = std::string(1, c);
      return r;
    }
  if (name.empty() || name[0] != '#') {
    r.problem = "entità non definita «&" + std::string(name) + ";»";
    return r;
  }
  bool hex = name.size() > 1 && name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  char32_t cp = 0;
  bool ok = !digits.empty();
  for (char d : digits) {
    int v = d >= '0' && d <= '9'          ? d - '0'
            : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
            : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                          : -1;
    if (v < 0 || cp > 0x10FFFF) {
      ok = false;
      break;
    }
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
  }
  if (!ok || !xml_char(cp)) {
    r.problem = "riferimento a carattere non valido «&" + std::string(name) + ";»";
    return r;
  }
  append_utf8(r.text, cp);
  return r;
}

// Text with its references resolved; `problem` and its offset when one is not valid.
std::string resolve(std::string_view text, std::string* problem = nullptr, std::size_t* where = nullptr) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t amp = text.find('&', i);
    out.append(text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    Reference r = read_reference(text, amp);
    if (!r.problem.empty() && problem) {
      *problem = r.problem;
      if (where) *where = amp;
      return {};
    }
    out += r.text;
    i = amp + std::max<std::size_t>(r.length, 1);
  }
  return out;
}

std::size_t line_of(std::string_view buffer, std::ptrdiff_t offset, std::string_view value = {},
                    std::size_t within = 0) {
  std::size_t end = offset < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(offset), buffer.size());
  return 1 +
         static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end), '\n')) +
         static_cast<std::size_t>(std::count(
             value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::min(within, value.size())), '\n'));
}

void check_references(std::string_view buffer, pugi::xml_node n, std::string_view value) {
  if (value.find('&') == std::string_view::npos) return;
  std::string problem;
  std::size_t where = 0;
  resolve(value, &problem, &where);
  if (!problem.empty()) throw XmlError(problem + at_line(line_of(buffer, n.offset_debug(), value, where)));
}

// ---- the tree ----------------------------------------------------------------

// What pugixml may still allocate on this thread while load() builds a
// tree; null elsewhere. Past it an allocation fails, and so does the parse.
thread_local std::size_t* tree_budget = nullptr;

void* budgeted_allocate(std::size_t size) {
  if (tree_budget) {
    if (size > *tree_budget) {
      *tree_budget = 0;
      return nullptr;
    }
    *tree_budget -= size;
  }
  return std::malloc(size);
}

void plain_free(void* p) { std::free(p); }

// Installed before any thread runs: malloc and free, as pugixml's own, so
// that memory it allocated before is freed alike.
[[maybe_unused]] const bool budget_installed = (pugi::set_memory_management_functions(budgeted_allocate, plain_free), true);

std::string parse_problem(pugi::xml_parse_status s) {
  switch (s) {
    case pugi::status_out_of_memory: return "memoria insufficiente per leggere il file";
    case pugi::status_unrecognized_tag: return "tag non riconosciuto";
    case pugi::status_bad_pi: return "istruzione di elaborazione o dichiarazione malformata";
    case pugi::status_bad_comment: return "commento malformato";
    case pugi::status_bad_cdata: return "sezione CDATA malformata";
    case pugi::status_bad_doctype: return "dichiarazione del tipo di documento malformata";
    case pugi::status_bad_pcdata: return "testo malformato";
    case pugi::status_bad_start_element: return "tag di apertura malformato";
    case pugi::status_bad_attribute: return "attributo malformato";
    case pugi::status_bad_end_element: return "tag di chiusura malformato";
    case pugi::status_end_element_mismatch: return "tag di chiusura che non corrisponde al tag aperto";
    case pugi::status_no_document_element: return "nessun elemento radice";
    default: return "documento non leggibile";
  }
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// One root element and nothing but markup around it; no entity declared.
void check_top_level(const pugi::xml_document& doc, std::string_view buffer) {
  int roots = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && ++roots > 1)
      throw XmlError("più di un elemento radice" + at_line(line_of(buffer, n.offset_debug())));
    if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !blank(n.value()))
      throw XmlError("testo fuori dall'elemento radice" + at_line(line_of(buffer, n.offset_debug())));
    if (n.type() == pugi::node_doctype && std::string_view(n.value()).find("<!ENTITY") != std::string_view::npos)
      throw XmlError("il file dichiara delle entità (<!ENTITY>), che non vengono lette" +
                     at_line(line_of(buffer, n.offset_debug())));
  }
  if (!roots) throw XmlError("nessun elemento radice");
}

// Every reference of the tree, in text and attributes, is one of XML's own.
// Iterative: the depth of a file does not reach the stack.
void check_tree(const pugi::xml_document& doc, std::string_view buffer) {
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_pcdata) check_references(buffer, n, n.value());
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) check_references(buffer, n, a.value());
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
}

}  // namespace

std::string too_large_message() {
  return "il file supera la dimensione massima di " + std::to_string(kMaxFileBytes >> 20) + " MiB";
}

void load(pugi::xml_document& doc, std::string_view bytes, Encoding encoding) {
  if (bytes.size() > kMaxFileBytes) throw XmlError(too_large_message());
  std::string storage;
  std::string_view text = to_utf8(bytes, encoding, storage);
  check_characters(text);
  // References stay as written (parse_escapes off): pugixml would leave an
  // unknown one in the text, where check_tree refuses it instead. As a
  // fragment, text around the root is kept for check_top_level to refuse
  // (a document parse drops it silently).
  unsigned flags = (pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single | pugi::parse_fragment) &
                   ~pugi::parse_escapes;
  std::size_t budget = kMaxTreeBytes;
  pugi::xml_parse_result r;
  {
    struct Budget {
      explicit Budget(std::size_t* b) { tree_budget = b; }
      ~Budget() { tree_budget = nullptr; }
    } scope(&budget);
    r = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  }
  if (r.status == pugi::status_out_of_memory && budget == 0)
    throw XmlError("il file contiene troppi elementi: leggerlo richiederebbe più di " +
                   std::to_string(kMaxTreeBytes >> 20) + " MiB di memoria");
  if (!r) {
    std::size_t at = std::min<std::size_t>(r.offset < 0 ? 0 : static_cast<std::size_t>(r.offset), text.size());
    std::size_t line_begin = at;
    while (line_begin > 0 && text[line_begin - 1] != '\n') --line_begin;
    throw XmlError(parse_problem(r.status) + " (riga " + std::to_string(line_of(text, r.offset)) + ", colonna " +
                   std::to_string(at - line_begin + 1) + ")");
  }
  check_top_level(doc, text);
  check_tree(doc, text);
}

std::string opening_text(pugi::xml_node e) {
  std::string out;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata) out += resolve(c.value());
    else if (c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string child_text(pugi::xml_node parent, const char* name) { return opening_text(parent.child(name)); }

std::string decode_utf8_lenient(std::string_view bytes) {
  if (starts_with(bytes, kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) out.append(bytes.substr(i, step.length));
    i += step.length;
  }
  return out;
}

}  // namespace novatrio::xml_import
