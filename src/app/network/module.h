#pragma once
// The office network: stand-alone, server or client mode, the server's
// mDNS announcement and the connection to another server.
#include "app/core/module.h"

namespace novatrio {

Module network_module();

}  // namespace novatrio
