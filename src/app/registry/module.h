#pragma once
// The registry: people, practices, their parties and documents, the
// operation log, the search, and the people and practice imports.
#include "app/core/module.h"

namespace novatrio {

Module registry_module();

}  // namespace novatrio
