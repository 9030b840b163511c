#include "platform/jinja/limits.h"

#include <time.h>

#include <string>

#include "platform/jinja/error.h"
#include "platform/jinja/value.h"

namespace platform::jinja {

namespace {

thread_local const Limits* active = nullptr;
thread_local Budget* active_work = nullptr;

std::string mib(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How often the clocks are looked at: a call may be costly (a filter over a
// string of the value cap), so the wall clock is read every few calls and
// the CPU clock once some milliseconds have passed.
constexpr unsigned kCallsPerSample = 16;
constexpr auto kSampleInterval = std::chrono::milliseconds(5);

}  // namespace

LimitsScope::LimitsScope(const Limits& limits) : saved_(active) { active = &limits; }
LimitsScope::~LimitsScope() { active = saved_; }

std::size_t value_cap() { return active ? active->max_value : 0; }

void check_string_size(std::uint64_t bytes) {
  std::size_t cap = value_cap();
  if (cap && bytes > cap)
    throw TemplateError("string too large: the limit of one string is " + mib(cap), ErrorKind::limit);
}

void check_list_size(std::uint64_t items) {
  std::size_t cap = value_cap();
  if (cap && items > cap / sizeof(Value))
    throw TemplateError("list too large: the limit of one list is " + mib(cap) + " (" +
                            std::to_string(cap / sizeof(Value)) + " items)",
                        ErrorKind::limit);
}

Budget::Budget(Caps caps) : caps_(caps), last_sample_(std::chrono::steady_clock::now()), cpu_start_(thread_cpu()) {}

void Budget::spend_output(std::size_t bytes) {
  output_ += bytes;
  if (caps_.max_output && output_ > caps_.max_output)
    throw TemplateError("output too large: the whole document may be at most " + mib(caps_.max_output),
                        ErrorKind::limit);
  if (++calls_ % kCallsPerSample == 0) sample_time();
}

void Budget::spend_steps(std::size_t steps) {
  steps_ += steps;
  if (caps_.max_steps && steps_ > caps_.max_steps)
    throw TemplateError("too much work: the whole document may run at most " + std::to_string(caps_.max_steps) +
                            " loop iterations, macro calls and inclusions",
                        ErrorKind::limit);
  if (++calls_ % kCallsPerSample == 0) sample_time();
}

void Budget::sample_time() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_sample_ < kSampleInterval) return;
  last_sample_ = now;
  check_time();
}

void Budget::check_time() {
  if (caps_.max_cpu.count() == 0 || thread_cpu() - cpu_start_ <= caps_.max_cpu) return;
  throw TemplateError("too much work: the whole document may take at most " + std::to_string(caps_.max_cpu.count()) +
                          " ms of processor time",
                      ErrorKind::limit);
}

BudgetScope::BudgetScope(Budget& budget) : saved_(active_work) { active_work = &budget; }
BudgetScope::~BudgetScope() { active_work = saved_; }

Budget* active_budget() { return active_work; }

}  // namespace platform::jinja
