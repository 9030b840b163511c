/*
 * Makes the names to try after a conflict, shortening the base and never the number, and ranks two
 * sets of probe records by sorted keys, so that the order they are listed in does not matter.
 */
#include "platform/net/mdns_probe.h"

#include <algorithm>

namespace platform::net::mdns {

namespace {

// At most `max` bytes of `s`, cut before a UTF-8 continuation byte.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // For "abcé" (5 bytes) and a limit of 4, s[4] is the second byte of "é", so the cut moves back
  // to 3.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string numbered(std::string_view base, const std::string& suffix) {
  // " (2)" takes 4 bytes and leaves 59 for the base.
  const std::size_t room = kMaxLabelSize > suffix.size() ? kMaxLabelSize - suffix.size() : 0;
  return cut_utf8(base, room) + suffix;
}

// The members are compared in this order, so reordering them changes who wins a tie-break.
struct SortKey {
  std::uint16_t rclass;
  std::uint16_t type;
  std::vector<std::uint8_t> data;
  auto operator<=>(const SortKey&) const = default;
};

std::vector<SortKey> sorted(const std::vector<Record>& records) {
  std::vector<SortKey> keys;
  keys.reserve(records.size());
  for (const auto& r : records)
    keys.push_back({static_cast<std::uint16_t>(r.rclass & 0x7FFF), r.type, record_data_bytes(r)});
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::string numbered_instance(std::string_view base, int n) {
  if (n <= 1) return cut_utf8(base, kMaxLabelSize);
  return numbered(base, " (" + std::to_string(n) + ")");
}

std::string numbered_host_label(std::string_view base, int n) {
  if (n <= 1) return cut_utf8(base, kMaxLabelSize);
  return numbered(base, "-" + std::to_string(n));
}

int compare_probe_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  const auto ka = sorted(a);
  const auto kb = sorted(b);
  const auto order = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace platform::net::mdns
