#pragma once
// The addresses of the registers' pages, built in one place.
#include <cstdint>
#include <string>

namespace novatrio::urls {

inline std::string persona(std::int64_t id, const std::string& suffix = {}) {
  return "/persone/" + std::to_string(id) + "/edit" + suffix;
}
inline std::string pratica(std::int64_t id, const std::string& suffix = {}) {
  return "/pratiche/" + std::to_string(id) + "/edit" + suffix;
}

}  // namespace novatrio::urls
