#pragma once
// Dispatch tables of the engine, laid out at compile time: handlers by node
// kind or operator, indexed by the enum, and built-ins by name, in a sorted
// array searched by halving. Static asserts check the order of both.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace platform::jinja {

template <class Key, class Fn>
struct Entry {
  Key key;
  Fn fn;
};

// Listed in the order of the enum, one entry per value up to `last`.
template <class Key, class Fn, std::size_t N>
constexpr bool covers_in_order(const std::array<Entry<Key, Fn>, N>& t, Key last) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(t[i].key) != i) return false;
  return N == static_cast<std::size_t>(last) + 1;
}

template <class Key, class Fn, std::size_t N>
constexpr const Fn& handler(const std::array<Entry<Key, Fn>, N>& t, Key k) {
  return t[static_cast<std::size_t>(k)].fn;
}

template <class Fn>
using Named = Entry<std::string_view, Fn>;

template <class Fn, std::size_t N>
constexpr bool sorted_by_name(const std::array<Named<Fn>, N>& t) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(t[i - 1].key < t[i].key)) return false;
  return true;
}

// The function listed under `name`, or null.
template <class Fn, std::size_t N>
const Fn* find_named(const std::array<Named<Fn>, N>& t, std::string_view name) {
  auto it = std::ranges::lower_bound(t, name, {}, &Named<Fn>::key);
  return it != t.end() && it->key == name ? &it->fn : nullptr;
}

}  // namespace platform::jinja
