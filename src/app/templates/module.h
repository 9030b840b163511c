#pragma once
// Document templates (the "formulario"): the template files, their
// uploads and the documents made from them.
#include "app/core/module.h"

namespace novatrio {

Module templates_module();

}  // namespace novatrio
