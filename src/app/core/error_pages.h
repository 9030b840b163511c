#pragma once
// Refusals in front of a person: a browser's page request gets an Italian
// page in the site layout (same status, same message, a way back) instead
// of the JSON detail, which every other caller keeps.
#include <optional>
#include <string>
#include <vector>

#include "platform/web/router.h"

namespace novatrio {

struct App;

// A browser asking for a page: it accepts text/html, is no script call
// (X-Requested-With, a JSON body) and is not under /api/.
bool wants_error_page(const platform::web::Request& req);

// The refusal's message in Italian, one line per problem: the server's own
// English reasons translated, the 422 list told field by field with the
// field's label, texts of the application as they are.
std::vector<std::string> error_messages(const platform::web::ErrorContext& e);

// Sets the application's error page, and its words for the server's own
// causes, on the router.
void install_error_pages(App& app, platform::web::Router& router);

}  // namespace novatrio
