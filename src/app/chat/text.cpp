#include "app/chat/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/util/utf8.h"

namespace novatrio::chat {

namespace {

// Code points; an ill-formed byte reads as U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound for the result.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool is_space(char32_t c) {
  // The separators of the C0 block count as white space too.
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85) return true;
  // Beyond ASCII the Unicode White_Space property decides: a no-break space (U+00A0) counts, a
  // zero width space (U+200B) does not.
  return c > 0x7F && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

// A combining accent (as in a decomposed "ò") belongs to the letter before it.
bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_word_char(char32_t c) {
  if (c == U'_' || is_letter(c) || is_mark(c)) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// End of the run of letters starting at i: none unless t[i] is a letter.
std::size_t letters_end(const std::u32string& t, std::size_t i) {
  if (i >= t.size() || !is_letter(t[i])) return i;
  ++i;
  while (i < t.size() && (is_letter(t[i]) || is_mark(t[i]))) ++i;
  return i;
}

std::string utf8(const std::u32string& t, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) platform::util::append_utf8(out, t[i]);
  return out;
}

}  // namespace

std::string trim_message(std::string_view text) {
  // Leading and trailing white space is ASCII or a few multi-byte
  // characters: decode only the two ends.
  std::size_t start = 0, end = text.size();
  auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  while (start < end) {
    auto i = static_cast<std::int32_t>(start);
    UChar32 c;
    U8_NEXT(p, i, static_cast<std::int32_t>(end), c);
    // An ill-formed byte stops the trimming and stays in the message.
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    start = static_cast<std::size_t>(i);
  }
  // When the text is all white space, start has already reached end, this loop does not run, and
  // the result is empty.
  while (end > start) {
    auto i = static_cast<std::int32_t>(end);
    UChar32 c;
    U8_PREV(p, static_cast<std::int32_t>(start), i, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = static_cast<std::size_t>(i);
  }
  return std::string(text.substr(start, end - start));
}

bool message_too_long(std::string_view text) {
  // A character takes at least one byte: most texts need no counting.
  if (text.size() <= kMaxMessageChars) return false;
  std::size_t n = 0;
  for (char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80 && ++n > kMaxMessageChars) return true;
  return false;
}

std::vector<std::string> extract_mentions(std::string_view text) {
  const std::u32string t = decode(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < t.size()) {
    bool at = t[i] == U'@' && (i == 0 || !is_word_char(t[i - 1]));
    std::size_t first_end = at ? letters_end(t, i + 1) : i + 1;
    if (!at || first_end == i + 1) {
      ++i;
      continue;
    }
    std::string name = utf8(t, i + 1, first_end);
    std::size_t next = first_end;
    std::size_t gap = first_end;
    while (gap < t.size() && is_space(t[gap])) ++gap;
    if (gap > first_end) {
      std::size_t second_end = letters_end(t, gap);
      if (second_end > gap) {
        name += ' ' + utf8(t, gap, second_end);
        next = second_end;
      }
    }
    out.push_back(std::move(name));
    i = next;
  }
  return out;
}

std::string mention_key(std::string_view name) {
  // Folding may leave a text decomposed: composed afterwards.
  icu::UnicodeString key =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size()))).foldCase();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(key, status);
    if (U_SUCCESS(status)) key = composed;
  }
  std::string out;
  key.toUTF8String(out);
  return out;
}

}  // namespace novatrio::chat
