#include "platform/office/document_budget.h"

namespace platform::office::detail {

DocumentBudget::DocumentBudget(const DocumentLimits& limits)
    : limits_(limits), budget_({limits.max_output, limits.max_steps, limits.max_cpu}), scope_(budget_) {}

bool DocumentBudget::take_part(std::size_t index) {
  if (!parts_.insert(index).second) return false;
  if (parts_.size() > limits_.max_parts) {
    TemplateError e(Cause::too_many_parts, {}, "more than " + std::to_string(limits_.max_parts) + " parts to fill");
    e.limit = limits_.max_parts;
    throw e;
  }
  return true;
}

std::string DocumentBudget::read(const zip::Reader& in, std::size_t index, Section section) const {
  const zip::EntryInfo& entry = in.entries()[index];
  // What the archive declares is checked first; read() holds to the bound
  // whatever it declares (a lie ends as a damaged archive).
  if (entry.size > limits_.max_part_bytes) {
    TemplateError e(Cause::part_too_large, {entry.name, section},
                    entry.name + " inflates past " + std::to_string(limits_.max_part_bytes) + " bytes");
    e.limit = limits_.max_part_bytes;
    throw e;
  }
  return in.read(index, limits_.max_part_bytes);
}

void DocumentBudget::spend_output(std::size_t bytes, const Place& where) {
  try {
    budget_.spend_output(bytes);
  } catch (const jinja::TemplateError& e) {
    refuse(e, where);
  }
}

void DocumentBudget::check_time(const Place& where) {
  try {
    budget_.check_time();
  } catch (const jinja::TemplateError& e) {
    refuse(e, where);
  }
}

void DocumentBudget::refuse(const jinja::TemplateError& e, const Place& where) {
  TemplateError out(Cause::limit, where, where.part + ": " + e.message());
  out.detail = e.message();
  throw out;
}

}  // namespace platform::office::detail
