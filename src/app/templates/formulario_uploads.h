#pragma once
// Who added each template of the library through its page (table
// formulario_caricamenti): that user may remove the template again, as an
// administrator may remove any. Files copied into the folder by hand have
// no row.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/sql/db.h"
#include "platform/sql/schema.h"

namespace novatrio::formulario {

struct TemplateUpload {
  std::string relpath;  // as the library lists it
  std::int64_t utente_id = 0;
  std::string caricato_il;
};
const platform::sql::Table<TemplateUpload>& template_uploads_table();

// In the caller's session (not committed); a later upload under the same
// relpath (the file was removed by hand) takes the row over.
void record_upload(platform::sql::Session& db, const std::string& relpath, std::int64_t utente_id);
std::optional<std::int64_t> uploader_of(platform::sql::Session& db, const std::string& relpath);
std::set<std::string> uploaded_by(platform::sql::Session& db, std::int64_t utente_id);
void forget_upload(platform::sql::Session& db, const std::string& relpath);

}  // namespace novatrio::formulario
