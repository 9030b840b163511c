#pragma once
// The token REST interface: the token store, the resources under /api/v1,
// sign-in under /api/auth and the page that shows edit-conflict handling.
#include "app/core/module.h"

namespace novatrio {

Module api_module();

}  // namespace novatrio
