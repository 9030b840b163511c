#pragma once
// Attached documents (allegati): one plain folder per person or practice under the
// attachments root, each file with a JSON sidecar (display name, upload time).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/models.h"
#include "app/core/render.h"
#include "platform/sql/db.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace platform::http {
class UploadedFile;
}

namespace novatrio {

struct App;

enum class DocOwner { persona, pratica };

// {root}/{id} for a person, {root}/pratiche/{id} for a practice (not created).
std::filesystem::path documents_dir(const App& app, DocOwner kind, std::int64_t id);

// The `docs` value of the person and practice pages: the pagination helper's
// shape (entries, page, pages, total, prev_page, next_page), 5 per page, each
// entry a map with filename, display_name, uploaded_at. `page_param` is the raw
// query value (`page` on the person page, `docs_page` on the practice page);
// anything that is not a whole number counts as 1.
jinja::Value documents_context(App& app, DocOwner kind, std::int64_t id, const std::optional<std::string>& page_param);

// The empty page of the new-person form.
jinja::Value empty_documents_page();

// Empties and removes the person's folder; failures are ignored.
void remove_person_documents(App& app, std::int64_t persona_id);

// ---- the document routes' work; the routes only hand their request over ----

// The form post of the owner's page: the file under `file`, its shown name
// under `display_name`. An owner that does not exist answers 404 and nothing
// is written; otherwise the answer redirects back to the owner's page.
platform::web::Response upload_document(App& app, const platform::web::Request& req, platform::sql::Session& db,
                                        const Utente& me, DocOwner kind, std::int64_t id);
// Sends the document as an attachment; 404 when there is no such file.
platform::web::Response open_document(App& app, DocOwner kind, std::int64_t id, std::string_view filename);
// Removes the document and its sidecar and redirects back to the owner's
// page; a name that is not a plain file of the folder counts as missing.
platform::web::Response delete_document(App& app, platform::sql::Session& db, const Utente& me, DocOwner kind,
                                        std::int64_t id, std::string_view filename);

// A document route whose file name holds a "/" (sent encoded, %2F) and so
// has more path segments than the routes above: `rest` is everything after
// "docs/". Such a name is never a plain file of the folder: a delete counts
// it as missing and redirects back, anything else answers 404.
platform::web::Response document_route_with_slash(App& app, platform::sql::Session& db, const Utente& me,
                                                  DocOwner kind, std::int64_t id, std::string_view rest);

// ---- lower level, used by the document routes and the tests ----

struct DocumentEntry {
  std::string filename;      // stored name, the key in URLs
  std::string display_name;  // from the sidecar, empty when unreadable
  std::string uploaded_at;   // YYYY-MM-DDTHH:MM:SS from the sidecar, or empty
};

struct SidecarData {
  std::string display_name;
  std::string uploaded_at;
};

// Beside "x.pdf" lies "x.json"; a name without extension just gains ".json".
std::filesystem::path sidecar_path(const std::filesystem::path& document);
// The document's sidecar, or nullopt when missing or not a JSON object.
std::optional<SidecarData> read_sidecar(const std::filesystem::path& document);
// Ends in ".json", case ignored: such files are never documents.
bool has_json_extension(std::string_view name);

// Regular files of the folder except *.json, latest upload first, entries
// without a time last; none when the folder is missing (it is made by the
// first upload).
std::vector<DocumentEntry> list_documents(const std::filesystem::path& dir);

// The file a URL names, when it is a plain name directly inside dir.
std::optional<std::filesystem::path> document_path(const std::filesystem::path& dir, std::string_view filename);

// `name` shortened, when it is too long for the file system, to leave room
// for " (n)" and the sidecar's ".json": the extension kept, the rest cut at
// a character boundary.
std::string fitting_name(const std::string& name);

// Stores the upload under fitting_name(name), or "stem (n).ext" when taken, then its
// sidecar; both are written whole (temporary file, then link or rename) and
// readable by the owner only, in folders made 0700. On failure nothing is
// left behind: no temporary file, no document without its sidecar.
// A display name of nullopt records the stored name. Returns what the
// sidecar got.
struct StoredDocument {
  std::string filename;
  std::string display_name;
};
StoredDocument store_document(const std::filesystem::path& dir, const platform::http::UploadedFile& file,
                              const std::string& name, const std::optional<std::string>& display_name,
                              const std::string& uploaded_at);

// Removes the file and its sidecar; failures are ignored.
void remove_document(const std::filesystem::path& path);

}  // namespace novatrio
