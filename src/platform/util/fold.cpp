#include "platform/util/fold.h"

#include <array>

namespace platform::util {

namespace {

// U+00C0 to U+024F (Latin-1 Supplement, Latin Extended-A and -B): the
// letter without its marks, in lower case; "" where it stays as it is
// (signs, and letters with no plain Latin form). Made from the Unicode
// decompositions, with the few letters that have none (ß, æ, ø, ł...)
// written out.
constexpr char32_t kFirst = 0xC0, kLast = 0x24F;
constexpr std::array<const char*, kLast - kFirst + 1> kLatin = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  // U+00C0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",  // U+00D0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  // U+00E0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",  // U+00F0
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",  // U+0100
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",  // U+0110
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",  // U+0120
    "i", "i", "", "", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "",  // U+0130
    "", "l", "l", "n", "n", "n", "n", "n", "n", "", "n", "n", "o", "o", "o", "o",  // U+0140
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",  // U+0150
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",  // U+0160
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",  // U+0170
    "b", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // U+0180
    "", "", "", "", "", "", "", "i", "", "", "", "", "", "", "", "",  // U+0190
    "o", "o", "", "", "", "", "", "", "", "", "", "", "", "", "", "u",  // U+01A0
    "u", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // U+01B0
    "", "", "", "", "", "", "", "", "", "", "", "", "", "a", "a", "i",  // U+01C0
    "i", "o", "o", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", "", "a", "a",  // U+01D0
    "a", "a", "", "", "", "", "g", "g", "k", "k", "o", "o", "o", "o", "", "",  // U+01E0
    "j", "", "", "", "g", "g", "", "", "n", "n", "a", "a", "", "", "", "",  // U+01F0
    "a", "a", "a", "a", "e", "e", "e", "e", "i", "i", "i", "i", "o", "o", "o", "o",  // U+0200
    "r", "r", "r", "r", "u", "u", "u", "u", "s", "s", "t", "t", "", "", "h", "h",  // U+0210
    "", "", "", "", "", "", "a", "a", "e", "e", "o", "o", "o", "o", "o", "o",  // U+0220
    "o", "o", "y", "y", "", "", "", "", "", "", "", "", "", "", "", "",  // U+0230
    "", "", "", "b", "", "", "", "", "", "", "", "", "", "", "", "",  // U+0240
};

}  // namespace

std::string fold_for_search(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
      continue;
    }
    // Two-byte sequences hold every letter of the table; anything else is copied as it is.
    if ((b >> 5) == 0x6 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if (cp >= kFirst && cp <= kLast && *kLatin[cp - kFirst]) {
        out += kLatin[cp - kFirst];
        i += 2;
        continue;
      }
      // Combining marks (an accent typed after its letter) count for nothing.
      if (cp >= 0x300 && cp <= 0x36F) {
        i += 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace platform::util
