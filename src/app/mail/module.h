#pragma once
// Mail: the e-mail and PEC accounts, their settings pages and the messages
// the other areas send through them.
#include "app/core/module.h"

namespace novatrio {

Module mail_module();

}  // namespace novatrio
