/*
 * Checks and repairs UTF-8 on top of one decoder step, sequence_length(), which either measures a
 * character or says how many bytes to skip.
 */
#include "platform/http/utf8.h"

namespace platform::http {
namespace {

// Length of the well-formed sequence at p, or 0 with `bad` set to the
// number of bytes forming the maximal invalid subpart.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t trail = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    trail = 1;
  } else if (c == 0xE0) {
    trail = 2;
    // Lower second bytes would encode values below U+0800, which have a shorter form; the 0x90
    // limit after 0xF0 does the same for U+10000.
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    trail = 2;
  } else if (c == 0xED) {  // excludes UTF-16 surrogates
    trail = 2;
    hi = 0x9F;
  } else if (c == 0xF0) {
    trail = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    trail = 3;
  } else if (c == 0xF4) {  // nothing above U+10FFFF
    trail = 3;
    hi = 0x8F;
  } else {
    // Stray continuation bytes, 0xC0, 0xC1 and anything from 0xF5 up cannot start a character.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= trail; ++k) {
    if (k >= n) {
      bad = k;
      return 0;
    }
    const unsigned b = p[k];
    const unsigned l = k == 1 ? lo : 0x80u;
    const unsigned h = k == 1 ? hi : 0xBFu;
    if (b < l || b > h) {
      // The byte that fails is not counted, as it may start the next character: E2 82 41 gives bad
      // = 2, and 'A' survives.
      bad = k;
      return 0;
    }
  }
  return trail + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size(), bad = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0, n = s.size(), bad = 0;
  while (i < n) {
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len > 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      // U+FFFD, once per invalid subpart. bad is at least 1, so the loop advances.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace platform::http
