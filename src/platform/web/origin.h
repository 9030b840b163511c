#pragma once
#include "platform/web/request.h"

namespace platform::web {

// True when the request carries neither Origin nor Referer, or when the one
// it carries (Origin first) names this server: scheme http, host and port
// of the request's Host header. "Origin: null" is foreign.
bool same_origin(const Request& req);

}  // namespace platform::web
