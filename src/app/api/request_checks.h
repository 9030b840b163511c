#pragma once
// Refusals of the REST interface's request validation: 422 with the list of
// problems, each {"loc": [...], "msg": ..., "type": ...}, as the declared
// inputs of every route have them.
#include <string>

#include "platform/web/json.h"
#include "platform/web/request.h"

namespace novatrio::api {

platform::Json problem(platform::Json loc, const std::string& msg, const std::string& type);
[[noreturn]] void refuse_invalid(platform::Json problems);

// The request body as a JSON object; anything else is refused.
const platform::Json& json_object_body(const platform::web::Request& req);

// The body's text member `name`, or a problem added to `problems`.
std::string body_text(const platform::Json& body, const std::string& name, platform::Json& problems);

}  // namespace novatrio::api
