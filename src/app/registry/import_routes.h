#pragma once
// The upload routes of the three imports from the previous programs; the
// registers' route lists name these handlers.
#include <cstddef>

#include "app/core/handler.h"

namespace novatrio::import_routes {

// What an upload route takes: room for an export of 64 MiB (larger ones are
// refused by the import itself, with its own message) and the form around it.
inline constexpr std::size_t kUploadLimit = (64u << 20) + (1u << 20);

// POST /persone/import_xml: redirects to the people list with the outcome.
platform::web::Response persone(Ctx& c);
// GET /pratiche/import_xml: the upload page.
platform::web::Response pratiche_page(Ctx& c);
// POST /pratiche/import_xml: 400 for a file that is not XML, else to the list.
platform::web::Response pratiche(Ctx& c);

// POST /contabilita/fatture/import_xml.
void mount_fatture(Routes& r);

}  // namespace novatrio::import_routes
