#include "platform/jinja/limits.h"

#include <string>

#include "platform/jinja/error.h"
#include "platform/jinja/value.h"

namespace platform::jinja {

namespace {

thread_local const Limits* active = nullptr;

std::string mib(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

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

}  // namespace platform::jinja
