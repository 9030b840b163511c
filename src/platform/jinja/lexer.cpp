/*
 * Turns template source into a flat token list in a single forward pass. The main loop looks for
 * the next "{{", "{%" or "{#", emits the text before it, then hands the position after the opener
 * to a routine for comments, raw blocks or tags, which returns where scanning resumes. Those
 * routines share a running line counter and a flag telling whether the following text begins a
 * line, so a consumed newline has to be counted exactly once. The list ends with an Eof token,
 * which the parser relies on to stop.
 */
#include "platform/jinja/lexer.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "platform/jinja/error.h"
#include "platform/jinja/pytext.h"

namespace platform::jinja {

namespace {

// A fixed ASCII set, so whitespace control does not depend on the C locale as isspace() would.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void append_utf8(std::string& out, unsigned long cp) { py::append_utf8(out, static_cast<char32_t>(cp)); }

// Python's unicode-escape rules: unknown escapes keep their backslash.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash as the last character has nothing to escape and is copied as it stands.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char n = s[++i];
    // Reads exactly `digits` hex digits after the letter and moves `i` only on success. On failure
    // the caller writes the backslash and letter back, and the loop copies what follows as plain
    // text: \x41 gives "A", while \x4g stays as written.
    auto hex = [&](std::size_t digits) {
      std::string h(s.substr(i + 1, digits));
      if (h.size() != digits) return false;
      for (char x : h)
        if (!std::isxdigit(static_cast<unsigned char>(x))) return false;
      append_utf8(out, std::strtoul(h.c_str(), nullptr, 16));
      i += digits;
      return true;
    };
    switch (n) {
      // A backslash before a newline continues the line: both disappear from the value.
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
        if (!hex(2)) { out += '\\'; out += n; }
        break;
      case 'u':
        if (!hex(4)) { out += '\\'; out += n; }
        break;
      case 'U':
        if (!hex(8)) { out += '\\'; out += n; }
        break;
      default:
        // Octal takes up to three digits, so \101 is 1*64 + 0*8 + 1 = 65, which is "A"; a fourth
        // digit is ordinary text.
        if (n >= '0' && n <= '7') {
          unsigned v = n - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
            v = v * 8 + (s[++i] - '0');
          append_utf8(out, v);
        } else {
          out += '\\';
          out += n;
        }
    }
  }
  return out;
}

class Lexer {
 public:
  // Keeps a view of `name`, not a copy, so the caller's string has to outlive the lexer. The
  // source is copied because it gets rewritten.
  Lexer(std::string_view src, std::string_view name, const LexOptions& opt)
      : name_(name), opt_(opt) {
    // Line endings become "\n"; one trailing newline is dropped.
    src_.reserve(src.size());
    // Handles "\r\n" and a lone "\r" alike, so the line counting below needs to look for "\n"
    // only.
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\r') {
        src_ += '\n';
        if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
      } else {
        src_ += src[i];
      }
    }
    if (!opt.keep_trailing_newline && !src_.empty() && src_.back() == '\n')
      src_.pop_back();
  }

  // Can be called once: the tokens are moved out at the end.
  std::vector<Token> run() {
    std::size_t pos = 0;
    const std::string& s = src_;
    while (pos < s.size()) {
      std::size_t p = find_start(pos);
      if (p == std::string::npos) {
        emit_text(std::string_view(s).substr(pos), line_);
        break;
      }
      char kind = s[p + 1];
      char mod = p + 2 < s.size() ? s[p + 2] : 0;
      std::string_view text = std::string_view(s).substr(pos, p - pos);
      // Text is reported at the line it starts on, while the tag after it needs the line reached
      // once the text is counted. The count comes before any stripping, since stripped newlines
      // still belong to the source.
      int text_line = line_;
      line_ += count_nl(text);
      if (mod == '-') {
        while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
      } else if (kind != '{' && mod != '+') {
        // lstrip_blocks concerns block and comment tags only; a "+" after the opener switches it
        // off for that tag.
        text = lstrip(text);
      }
      emit_text(text, text_line);
      std::size_t after = p + 2 + (mod == '-' || mod == '+' ? 1 : 0);
      if (kind == '#') {
        pos = comment(after);
      } else if (kind == '%' && is_raw(after)) {
        pos = raw(after);
      } else {
        pos = tag(after, kind == '{');
      }
    }
    toks_.push_back({Tok::Eof, line_, {}});
    return std::move(toks_);
  }

 private:
  [[noreturn]] void fail(const std::string& msg, int line) {
    throw TemplateError(msg, std::string(name_), line, ErrorKind::syntax);
  }

  static int count_nl(std::string_view t) {
    int n = 0;
    for (char c : t) n += c == '\n';
    return n;
  }

  // A "{" followed by anything else is plain text, so the search moves on by one character: in "{
  // {{" the match is at index 2. A "{" at the very end cannot open a tag.
  std::size_t find_start(std::size_t pos) const {
    while (true) {
      std::size_t p = src_.find('{', pos);
      if (p == std::string::npos || p + 1 >= src_.size()) return std::string::npos;
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      pos = p + 1;
    }
  }

  // lstrip_blocks: drop the indentation before a block or comment tag that
  // starts its line.
  std::string_view lstrip(std::string_view text) const {
    if (!opt_.lstrip_blocks) return text;
    std::size_t nl = text.rfind('\n');
    std::size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
    // Without a newline in `text`, its start counts as a line start only if the previous tag
    // consumed one or the template begins here. With both trim options on, the two spaces in "{% a
    // %}\n  {% b %}" go because the first tag took the newline.
    if (l_pos == 0 && !line_starting_) return text;
    if (l_pos >= text.size()) return text;
    // Only blanks may stand between the line start and the tag: "a\n  " becomes "a\n", but "a\n  b
    // " is left whole.
    for (std::size_t i = l_pos; i < text.size(); ++i)
      if (!is_ws(text[i])) return text;
    return text.substr(0, l_pos);
  }

  void emit_text(std::string_view text, int line) {
    if (text.empty()) return;
    toks_.push_back({Tok::Text, line, std::string(text)});
  }

  // Consumes a tag end at `pos` ("-%}", "+%}", "%}" or the variable forms)
  // and returns the position after it, or npos.
  std::size_t match_end(std::size_t pos, bool var, char c1) {
    const std::string& s = src_;
    std::size_t p = pos;
    char mod = 0;
    // For a variable tag "+" is not a sign but an operator, so it is left for the loop in tag().
    if (p < s.size() && (s[p] == '-' || (s[p] == '+' && !var))) mod = s[p++];
    // State changes only once the end has matched, so tag() can probe here before each token at
    // depth 0 without side effects.
    if (p + 1 < s.size() && s[p] == c1 && s[p + 1] == '}') {
      p += 2;
      if (mod == '-') {
        while (p < s.size() && is_ws(s[p])) {
          line_ += s[p] == '\n';
          ++p;
        }
      } else if (!var && mod != '+' && opt_.trim_blocks && p < s.size() && s[p] == '\n') {
        // trim_blocks takes one newline and nothing more; a "+" sign or a variable end keeps it.
        ++line_;
        ++p;
      }
      line_starting_ = p > 0 && s[p - 1] == '\n';
      return p;
    }
    return std::string::npos;
  }

  std::size_t comment(std::size_t pos) {
    int start_line = line_;
    std::size_t p = src_.find("#}", pos);
    if (p == std::string::npos) fail("Missing end of comment tag", start_line);
    // Steps back onto a closing "-" so that match_end() sees the sign and strips the whitespace
    // after the comment.
    std::size_t body_end = p > pos && src_[p - 1] == '-' ? p - 1 : p;
    line_ += count_nl(std::string_view(src_).substr(pos, body_end - pos));
    std::size_t r = match_end(body_end, false, '#');
    // A comment ends like a block tag, so trim_blocks applies to it too.
    return r;
  }

  // Only looks ahead. The opener must match right up to "%}", so a tag such as "rawdata" is lexed
  // as an ordinary one.
  bool is_raw(std::size_t pos) const {
    std::size_t p = pos;
    while (p < src_.size() && is_ws(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    while (p < src_.size() && is_ws(src_[p])) ++p;
    if (p < src_.size() && src_[p] == '-') ++p;
    return src_.compare(p, 2, "%}") == 0;
  }

  // Relies on is_raw() having matched, so "%}" is known to be there. The body becomes a single
  // text token in which tags and comments are not read.
  std::size_t raw(std::size_t pos) {
    std::size_t p = src_.find("%}", pos);
    bool strip_after = src_[p - 1] == '-';
    line_ += count_nl(std::string_view(src_).substr(pos, p - pos));
    p += 2;
    if (strip_after)
      while (p < src_.size() && is_ws(src_[p])) {
        line_ += src_[p] == '\n';
        ++p;
      }
    int body_line = line_;
    // Find "{%" [-+] ws "endraw" ws [-+] "%}".
    std::size_t q = p;
    while (true) {
      q = src_.find("{%", q);
      if (q == std::string::npos) fail("Missing end of raw directive", body_line);
      std::size_t r = q + 2;
      char mod = 0;
      if (r < src_.size() && (src_[r] == '-' || src_[r] == '+')) mod = src_[r++];
      while (r < src_.size() && is_ws(src_[r])) ++r;
      if (src_.compare(r, 6, "endraw") != 0) {
        // Some other block tag inside the body: step over its opener and keep looking, leaving it
        // as text.
        q += 2;
        continue;
      }
      r += 6;
      while (r < src_.size() && is_ws(src_[r])) ++r;
      std::string_view body = std::string_view(src_).substr(p, q - p);
      // lstrip() reads this flag, which must describe the start of the body rather than the text
      // before the raw tag.
      line_starting_ = p > 0 && src_[p - 1] == '\n';
      if (mod == '-') {
        while (!body.empty() && is_ws(body.back())) body.remove_suffix(1);
      } else if (mod != '+') {
        body = lstrip(body);
      }
      emit_text(body, body_line);
      // Counts from the body start through the word of the closing tag; match_end() adds the
      // newlines it takes afterwards.
      line_ += count_nl(std::string_view(src_).substr(p, r - p));
      std::size_t e = match_end(r, false, '%');
      if (e == std::string::npos) fail("Missing end of raw directive", body_line);
      return e;
    }
  }

  std::size_t tag(std::size_t pos, bool var) {
    const std::string& s = src_;
    toks_.push_back({var ? Tok::VarBegin : Tok::BlockBegin, line_, {}});
    int open_line = line_;
    int depth = 0;
    std::size_t p = pos;
    while (true) {
      while (p < s.size() && is_ws(s[p])) {
        line_ += s[p] == '\n';
        ++p;
      }
      if (p >= s.size())
        fail(var ? "unexpected end of template, expected end of print statement"
                 : "unexpected end of template, expected end of statement block",
             open_line);
      // Inside brackets "}}" may close two dicts, so the tag end is looked for at depth 0 only. In
      // "{{ {'a': 1}}}" the first "}" brings the depth to 0 and the other two end the tag.
      if (depth == 0) {
        int l = line_;
        std::size_t e = match_end(p, var, var ? '}' : '%');
        if (e != std::string::npos) {
          toks_.push_back({var ? Tok::VarEnd : Tok::BlockEnd, l, {}});
          return e;
        }
      }
      char c = s[p];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t b = p;
        while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_')) ++p;
        toks_.push_back({Tok::Name, line_, s.substr(b, p - b)});
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        p = number(p);
      } else if (c == '\'' || c == '"') {
        std::size_t b = ++p;
        int l = line_;
        while (p < s.size() && s[p] != c) {
          // Steps over the escaped character so that \' does not end the string; an escaped
          // newline is still counted.
          if (s[p] == '\\' && p + 1 < s.size()) ++p;
          line_ += s[p] == '\n';
          ++p;
        }
        if (p >= s.size()) fail("unexpected end of string", l);
        toks_.push_back({Tok::String, l, unescape(std::string_view(s).substr(b, p - b))});
        ++p;
      } else {
        // Two-character operators are tried first, or "**" would come out as two "*" tokens.
        static const char* two[] = {"//", "**", "==", "!=", "<=", ">="};
        std::string op;
        for (const char* t : two)
          if (s.compare(p, 2, t) == 0) op = t;
        if (op.empty()) {
          if (std::string_view("+-*/%~<>=()[]{},.:|;").find(c) == std::string_view::npos)
            fail(std::string("unexpected char '") + c + "'", line_);
          op = std::string(1, c);
          // One counter serves the three bracket kinds; a mismatch such as "(]" gets through here
          // and is left to the parser.
          if (c == '(' || c == '[' || c == '{') ++depth;
          if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) fail(std::string("unexpected '") + c + "'", line_);
            --depth;
          }
        }
        toks_.push_back({Tok::Op, line_, op});
        p += op.size();
      }
    }
  }

  // Integers are 64 bits: a longer literal is refused, never clamped.
  std::int64_t int_literal(const std::string& digits, int base) {
    // Read as unsigned so that a value just above the signed range is seen rather than wrapped:
    // 9223372036854775807 passes, one more is refused. A minus sign is a separate token and plays
    // no part.
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec == std::errc::result_out_of_range || u > static_cast<std::uint64_t>(INT64_MAX))
      fail("integer literal " + digits + " is beyond 64 bits", line_);
    return static_cast<std::int64_t>(u);
  }

  std::size_t number(std::size_t p) {
    const std::string& s = src_;
    std::size_t b = p;
    // An underscore is taken only before another digit: 1_000 is one number, while in "1_" the
    // number ends before the underscore.
    auto digits = [&](auto pred) {
      while (p < s.size() && (pred(s[p]) || (s[p] == '_' && p + 1 < s.size() && pred(s[p + 1])))) ++p;
    };
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    auto strip_us = [](std::string_view t) {
      std::string r;
      for (char c : t)
        if (c != '_') r += c;
      return r;
    };
    if (s[p] == '0' && p + 1 < s.size() && std::string_view("xXoObB").find(s[p + 1]) != std::string_view::npos) {
      char k = static_cast<char>(std::tolower(static_cast<unsigned char>(s[p + 1])));
      int base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
      p += 2;
      digits([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
      Token t{Tok::Int, line_, s.substr(b, p - b)};
      t.i = int_literal(strip_us(std::string_view(s).substr(b + 2, p - b - 2)), base);
      toks_.push_back(t);
      return p;
    }
    digits(dec);
    bool is_float = false;
    // After a dot ("rows.0.1") a number is an index, never a float.
    bool after_dot = b > 0 && s[b - 1] == '.';
    // The dot needs a digit after it, so "1.x" gives the integer 1, then "." and a name.
    if (!after_dot && p + 1 < s.size() && s[p] == '.' && dec(s[p + 1])) {
      ++p;
      digits(dec);
      is_float = true;
    }
    if (!after_dot && p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      // The exponent is taken only if a digit follows the optional sign; otherwise the "e" starts
      // a name token.
      std::size_t q = p + 1;
      if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
      if (q < s.size() && dec(s[q])) {
        p = q;
        digits(dec);
        is_float = true;
      }
    }
    std::string lit = strip_us(std::string_view(s).substr(b, p - b));
    Token t{is_float ? Tok::Float : Tok::Int, line_, lit};
    if (is_float) t.d = std::strtod(lit.c_str(), nullptr);
    else t.i = int_literal(lit, 10);
    toks_.push_back(t);
    return p;
  }

  std::string src_;
  std::string_view name_;
  LexOptions opt_;
  std::vector<Token> toks_;
  int line_ = 1;
  bool line_starting_ = true;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, std::string_view name,
                            const LexOptions& opt) {
  return Lexer(source, name, opt).run();
}

}  // namespace platform::jinja
