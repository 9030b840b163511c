#include "app/core/progress.h"

namespace novatrio {

namespace {
class Unwatched final : public Progress {
 public:
  void step(std::string, std::uint64_t, std::string) override {}
  void advance(std::uint64_t) override {}
};
}  // namespace

Progress& no_progress() {
  static Unwatched none;
  return none;
}

}  // namespace novatrio
