#pragma once
// What long work (an import, a backup, a send) tells whoever waits on it:
// the step it is at and how far along that step is. Called from the thread
// doing the work; an implementation must be safe to read from another.
#include <cstdint>
#include <string>

namespace novatrio {

class Progress {
 public:
  virtual ~Progress() = default;
  // A new step, worded for the user ("Lettura del file"), with its total
  // in `unit`s when known (0: not known).
  virtual void step(std::string label, std::uint64_t total = 0, std::string unit = {}) = 0;
  // How much of the current step is done, in its unit.
  virtual void advance(std::uint64_t done) = 0;
};

// For work nobody watches.
Progress& no_progress();

}  // namespace novatrio
