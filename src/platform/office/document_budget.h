#pragma once
// The account of one document being filled: the parts it fills (each once,
// and no more of them than the limits allow, each read within its size
// bound) and the budget every render and rewrite of its parts is charged to.
#include <set>
#include <string>

#include "platform/jinja/error.h"
#include "platform/jinja/limits.h"
#include "platform/office/office.h"
#include "platform/zip/zip.h"

namespace platform::office::detail {

class DocumentBudget {
 public:
  explicit DocumentBudget(const DocumentLimits& limits);

  // Whether the entry is filled for the first time; TemplateError when it
  // is one part too many.
  bool take_part(std::size_t index);
  // The entry inflated; TemplateError past max_part_bytes, without
  // inflating more than that.
  std::string read(const zip::Reader& in, std::size_t index, Section section) const;
  // Charges bytes written outside a render; checks the processor time.
  void spend_output(std::size_t bytes, const Place& where);
  void check_time(const Place& where);

  jinja::Budget& budget() { return budget_; }

  // The budget's limit error, as a TemplateError at `where`.
  [[noreturn]] static void refuse(const jinja::TemplateError& e, const Place& where);

 private:
  DocumentLimits limits_;
  jinja::Budget budget_;
  jinja::BudgetScope scope_;  // every render on this thread is charged
  std::set<std::size_t> parts_;
};

}  // namespace platform::office::detail
