#pragma once
// The upload routes of the people and practice imports from the previous
// programs, and the upload checks the invoice import shares.
#include <cstddef>
#include <string>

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

// "XML non valido: <reason>".
std::string invalid(const std::string& reason);
// The uploaded file of the field `file`; 400 when none came or it is too
// large to be read (the routes that answer errors rather than redirect).
platform::web::FilePtr required_file(const Ctx& c);

}  // namespace novatrio::import_routes
