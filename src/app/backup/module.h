#pragma once
// Backups: copies of the work folder, the automatic one at start-up, the
// restore and its recovery.
#include "app/core/module.h"

namespace novatrio {

Module backup_module();

}  // namespace novatrio
