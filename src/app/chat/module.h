#pragma once
// The chat: channels, messages and files between the office's users, and the
// live WebSocket connection that carries them.
#include "app/core/module.h"

namespace novatrio {

Module chat_module();

}  // namespace novatrio
