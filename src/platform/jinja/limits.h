#pragma once
// The caps of the render running on this thread, so that built-ins deep in
// the value model can refuse to build a string or list past them before
// allocating it. Outside a render nothing is capped.
//
// A Budget spans several renders: a document whose every part is a
// template is bounded as a whole, not part by part.
//
//   jinja::Budget budget({.max_output = 64 << 20, .max_steps = 10'000'000,
//                         .max_cpu = std::chrono::seconds(10)});
//   jinja::BudgetScope scope(budget);
//   for (auto& part : parts) env.render(*part, context);  // all charged to budget
#include <chrono>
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

// What a piece of work made of several renders may spend over all of them:
// the bytes they write, their steps (loop iterations, macro calls,
// inclusions) and the CPU time of the thread from the budget's creation.
// Work of its own between the renders (parsing what they render) is
// charged by calling spend_output and check_time. Past a cap each call
// throws TemplateError (ErrorKind::limit). Not shared between threads.
class Budget {
 public:
  struct Caps {
    std::size_t max_output = 0;            // 0: no cap
    std::size_t max_steps = 0;             // 0: no cap
    std::chrono::milliseconds max_cpu{0};  // 0: no cap
  };
  explicit Budget(Caps caps);

  void spend_output(std::size_t bytes);
  void spend_steps(std::size_t steps = 1);
  void check_time();
  std::size_t output() const { return output_; }

 private:
  // Reads the clocks only every few calls and the thread's CPU clock (a
  // system call) only every few milliseconds.
  void sample_time();

  Caps caps_;
  std::size_t output_ = 0, steps_ = 0;
  unsigned calls_ = 0;
  std::chrono::steady_clock::time_point last_sample_;
  std::chrono::nanoseconds cpu_start_;
};

// Charges every render on this thread to `budget` until destroyed, besides
// the render's own caps.
class BudgetScope {
 public:
  explicit BudgetScope(Budget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* saved_;
};

// The budget of this thread's work in progress; nullptr when none.
Budget* active_budget();

}  // namespace platform::jinja
