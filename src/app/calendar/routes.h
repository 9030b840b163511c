#pragma once
// Pieces shared by the calendar area's two route files.
#include <functional>
#include <memory>

#include "app/calendar/google_auth.h"
#include "app/core/handler.h"

namespace novatrio::calendar_routes {

using Settings = std::shared_ptr<const google::CalendarSettings>;

// A Google failure where the rules do not ignore it ends the request as a
// server error with its own Italian message (never a secret).
CtxHandler google_guarded(std::function<platform::web::Response(Ctx&)> h);

// The practice page's event routes.
void mount_eventi(Routes& r, Settings g);
// POST /utilita/termini/evento: the deadline calculator's due date as an
// event of a practice.
void mount_termini_evento(Routes& r, Settings g);

}  // namespace novatrio::calendar_routes
