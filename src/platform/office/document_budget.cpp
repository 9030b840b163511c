#include "platform/office/document_budget.h"

namespace platform::office::detail {

namespace {

std::string mib(std::uint64_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " byte";
}

}  // namespace

DocumentBudget::DocumentBudget(const DocumentLimits& limits)
    : limits_(limits), budget_({limits.max_output, limits.max_steps, limits.max_cpu}), scope_(budget_) {}

bool DocumentBudget::take_part(std::size_t index) {
  if (!parts_.insert(index).second) return false;
  if (parts_.size() > limits_.max_parts)
    throw TemplateError("Impossibile compilare il modello: il documento ha più di " +
                            std::to_string(limits_.max_parts) + " parti da compilare.",
                        "", "", "", "too many parts");
  return true;
}

std::string DocumentBudget::read(const zip::Reader& in, std::size_t index, const std::string& place) const {
  const zip::EntryInfo& entry = in.entries()[index];
  // What the archive declares is checked first; read() holds to the bound
  // whatever it declares (a lie ends as a damaged archive).
  if (entry.size > limits_.max_part_bytes)
    throw TemplateError("Impossibile compilare il modello: la parte " + entry.name +
                            (place.empty() ? "" : " (" + place + ")") + " supera " + mib(limits_.max_part_bytes) +
                            " una volta decompressa.",
                        entry.name, place, "", "part too large");
  return in.read(index, limits_.max_part_bytes);
}

void DocumentBudget::spend_output(std::size_t bytes, const std::string& part, const std::string& place) {
  try {
    budget_.spend_output(bytes);
  } catch (const jinja::TemplateError& e) {
    refuse(e, part, place);
  }
}

void DocumentBudget::check_time(const std::string& part, const std::string& place) {
  try {
    budget_.check_time();
  } catch (const jinja::TemplateError& e) {
    refuse(e, part, place);
  }
}

void DocumentBudget::refuse(const jinja::TemplateError& e, const std::string& part, const std::string& place) {
  throw TemplateError("Impossibile compilare il modello: il risultato supera i limiti consentiti (" + e.message() +
                          "). Errore " + place + ".",
                      part, place, "", e.message());
}

}  // namespace platform::office::detail
