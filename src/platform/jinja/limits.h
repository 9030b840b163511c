#pragma once
// The caps of the render running on this thread, so that built-ins deep in
// the value model can refuse to build a string or list past them before
// allocating it. Outside a render nothing is capped.
#include <cstddef>
#include <cstdint>

namespace platform::jinja {

struct Limits {
  std::size_t max_output = 0;  // bytes one render may write; 0: no cap
  std::size_t max_value = 0;   // bytes of one string or list; 0: no cap
};

// Installs the caps for the current thread until destroyed (renders nest).
class LimitsScope {
 public:
  explicit LimitsScope(const Limits& limits);
  ~LimitsScope();
  LimitsScope(const LimitsScope&) = delete;
  LimitsScope& operator=(const LimitsScope&) = delete;

 private:
  const Limits* saved_;
};

// Throw TemplateError (ErrorKind::limit) when a string of `bytes`, or a list
// of `items`, would pass the value cap of the render in progress.
void check_string_size(std::uint64_t bytes);
void check_list_size(std::uint64_t items);
// For text built piece by piece: `a` + `b` bytes, without overflow.
inline void check_string_size(std::uint64_t a, std::uint64_t b) {
  check_string_size(a + b < a ? UINT64_MAX : a + b);
}
// The value cap in force (0 when none), for loops that check as they go.
std::size_t value_cap();

}  // namespace platform::jinja
