#pragma once
// The legal calculators: interest, time limits, court fees and the other
// sums of the "Utilità" page.
#include "app/core/module.h"

namespace novatrio {

Module calculators_module();

}  // namespace novatrio
