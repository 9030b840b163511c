#pragma once
// What the calendar adds to other areas' pages: the event keys of the
// practice page, and the practice choice of the deadline calculator's.
#include <cstdint>

#include "app/core/render.h"
#include "platform/sql/db.h"
#include "platform/web/request.h"

namespace novatrio {

// The practice page's `eventi_rows`, `evento_edit` (the event named by
// ?evento_id= when it belongs to the practice) and `default_event_title`,
// plus `google_connected`.
void add_eventi_context(platform::sql::Session& db, const platform::web::Request& req, std::int64_t pratica_id,
                        jinja::Map& ctx);
// The new-practice form's: no events, nothing being edited.
void add_new_form_eventi_context(jinja::Map& ctx);

// The deadline page's practice choice (`pratiche_opts`) and `google_connected`.
void add_termini_evento_context(platform::sql::Session& db, jinja::Map& ctx);

}  // namespace novatrio
