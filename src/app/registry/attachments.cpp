#include "app/registry/attachments.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/core/app.h"
#include "app/core/private_files.h"
#include "app/core/registry.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/http/path.h"
#include "platform/util/crypto.h"
#include "platform/web/error.h"
#include "platform/web/json.h"
#include "platform/web/json_reader.h"
#include "platform/web/router.h"

namespace novatrio {

namespace fs = std::filesystem;
namespace web = platform::web;
using platform::Json;

fs::path documents_dir(const App& app, DocOwner kind, std::int64_t id) {
  const fs::path& root = app.settings.attachments_dir;
  if (kind == DocOwner::pratica) return root / "pratiche" / std::to_string(id);
  return root / std::to_string(id);
}

fs::path sidecar_path(const fs::path& document) {
  fs::path p = document;
  p.replace_extension(".json");
  return p;
}

bool has_json_extension(std::string_view name) {
  return name.size() >= 5 && ascii_lower(std::string(name.substr(name.size() - 5))) == ".json";
}

std::optional<SidecarData> read_sidecar(const fs::path& document) {
  std::ifstream in(sidecar_path(document), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  Json j = platform::read_json_or_discarded(buf.str());
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SidecarData d;
  if (auto it = j.find("display_name"); it != j.end() && it->is_string()) d.display_name = it->get<std::string>();
  if (auto it = j.find("uploaded_at"); it != j.end() && it->is_string()) d.uploaded_at = it->get<std::string>();
  return d;
}

namespace {

// A name no document or sidecar uses; ending in ".json" keeps it out of any
// listing while it is being written.
fs::path temp_name(const fs::path& dir) { return dir / (".upload-" + platform::util::token_hex(8) + ".tmp.json"); }

void write_whole(const fs::path& dest, std::string_view bytes) {
  fs::path tmp = temp_name(dest.parent_path());
  write_private_file(tmp, bytes);
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(ec, "cannot write " + dest.string());
  }
}

// The upload's bytes in a new private file, without holding a large
// (spilled) upload in memory.
void save_private(const platform::http::UploadedFile& file, const fs::path& dest) {
  if (auto spilled = file.temp_path()) copy_to_private_file(*spilled, dest);
  else write_private_file(dest, file.bytes());
}

// File names hold at most 255 bytes. A stored name leaves room for the
// " (n)" of a repeated upload and, when its extension is shorter, for the
// ".json" of its sidecar.
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxCopies = 9999;
constexpr std::size_t kCopyRoom = 7;  // " (9999)"
// A longer "extension" is just the end of a long name.
constexpr std::size_t kMaxExtensionBytes = 32;

// "atto.pdf", "atto (1).pdf", "atto (2).pdf", ...
std::string candidate_name(const std::string& name, int n) {
  if (n == 0) return name;
  fs::path p(name);
  return p.stem().string() + " (" + std::to_string(n) + ")" + p.extension().string();
}

// Links the written upload under the first free candidate name; the
// temporary file is gone when this returns.
std::string link_free_name(const fs::path& dir, const fs::path& tmp, const std::string& name) {
  for (int n = 0; n <= kMaxCopies; ++n) {
    std::string cand = candidate_name(name, n);
    fs::path dest = dir / cand;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) continue;
    // A hard link never replaces an existing file, so two uploads of the
    // same name cannot overwrite each other.
    fs::create_hard_link(tmp, dest, ec);
    if (!ec) {
      fs::remove(tmp, ec);
      return cand;
    }
    if (ec == std::errc::file_exists) continue;
    // File systems without links: rename instead.
    if (ec != std::errc::operation_not_permitted && ec != std::errc::operation_not_supported &&
        ec != std::errc::too_many_links)
      throw std::system_error(ec, "cannot store " + dest.string());
    fs::rename(tmp, dest);
    return cand;
  }
  throw std::runtime_error("too many documents named " + name + " in " + dir.string());
}

}  // namespace

std::vector<DocumentEntry> list_documents(const fs::path& dir) {
  std::error_code ec;
  std::vector<DocumentEntry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    std::string name = it->path().filename().string();
    if (has_json_extension(name)) continue;
    DocumentEntry e;
    e.filename = name;
    if (auto meta = read_sidecar(it->path())) {
      e.display_name = meta->display_name;
      e.uploaded_at = meta->uploaded_at;
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const DocumentEntry& a, const DocumentEntry& b) {
    if (a.uploaded_at.empty() || b.uploaded_at.empty()) return !a.uploaded_at.empty() && b.uploaded_at.empty();
    return a.uploaded_at > b.uploaded_at;
  });
  return out;
}

std::optional<fs::path> document_path(const fs::path& dir, std::string_view filename) {
  if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string_view::npos)
    return std::nullopt;
  std::error_code ec;
  auto joined = platform::http::safe_join(dir, filename);
  if (!joined) return std::nullopt;
  fs::path base = fs::weakly_canonical(dir, ec);
  if (ec || joined->parent_path() != base) return std::nullopt;
  // The name itself, so that a link is removed rather than what it points to.
  return dir / std::string(filename);
}

std::string fitting_name(const std::string& name) {
  fs::path p(name);
  std::string stem = p.stem().string(), ext = p.extension().string();
  if (ext.size() > kMaxExtensionBytes) {
    stem = name;
    ext.clear();
  }
  const std::size_t room = kMaxNameBytes - kCopyRoom - std::max<std::size_t>(ext.size(), 5);
  if (stem.size() <= room) return name;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  std::string out = stem.substr(0, cut) + ext;
  // A name cut to end in ".json" would share its sidecar's name.
  if (has_json_extension(out)) out.pop_back();
  return out;
}

StoredDocument store_document(const fs::path& dir, const platform::http::UploadedFile& file, const std::string& name,
                              const std::optional<std::string>& display_name, const std::string& uploaded_at) {
  create_private_directories(dir);
  fs::path tmp = temp_name(dir);
  save_private(file, tmp);  // leaves nothing behind when it fails
  std::string stored;
  try {
    stored = link_free_name(dir, tmp, fitting_name(name));
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  StoredDocument out{stored, display_name.value_or(stored)};
  Json meta = Json::object();
  meta["display_name"] = out.display_name;
  meta["uploaded_at"] = uploaded_at;
  try {
    write_whole(sidecar_path(dir / stored), log_json(meta));
  } catch (...) {
    // A document without its sidecar would be listed nameless: all or nothing.
    std::error_code ec;
    fs::remove(dir / stored, ec);
    throw;
  }
  return out;
}

void remove_document(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::path side = sidecar_path(path);
  if (side != path) fs::remove(side, ec);
}

// `uploaded_local` is the upload time as the pages show it: people's
// sidecars record UTC, practices' the server's own time.
static jinja::Value entries_value(const std::vector<DocumentEntry>& docs, DocOwner kind) {
  jinja::List list;
  list.reserve(docs.size());
  for (const auto& d : docs) {
    std::string local = d.uploaded_at;
    if (kind == DocOwner::persona)
      if (auto t = platform::util::parse_iso_datetime(d.uploaded_at))
        local = platform::util::to_iso(platform::util::utc_to_local(*t));
    list.push_back(jinja::Map{{"filename", d.filename},
                              {"display_name", d.display_name},
                              {"uploaded_at", d.uploaded_at},
                              {"uploaded_local", local}});
  }
  return jinja::Value(std::move(list));
}

jinja::Value documents_context(App& app, DocOwner kind, std::int64_t id, const std::optional<std::string>& page_param) {
  long long page = 1;
  if (page_param)
    if (auto n = platform::web::parse_int(*page_param)) page = *n;
  return paginate(entries_value(list_documents(documents_dir(app, kind, id)), kind).as_list(), page, 5);
}

jinja::Value empty_documents_page() { return paginate(jinja::List{}, 1, 5); }

void remove_person_documents(App& app, std::int64_t persona_id) {
  fs::path dir = documents_dir(app, DocOwner::persona, persona_id);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->symlink_status(ec2).type() != fs::file_type::directory) fs::remove(it->path(), ec2);
  }
  fs::remove(dir, ec);
}

}  // namespace novatrio

namespace novatrio {

namespace {

std::string owner_page(DocOwner kind, std::int64_t id) {
  return (kind == DocOwner::persona ? "/persone/" : "/pratiche/") + std::to_string(id) + "/edit";
}

bool owner_exists(platform::sql::Session& db, DocOwner kind, std::int64_t id) {
  const char* sql = kind == DocOwner::persona ? "SELECT count(*) FROM persone WHERE id = ?"
                                              : "SELECT count(*) FROM pratiche WHERE id = ?";
  return db.scalar<std::int64_t>(sql, id) > 0;
}

// People's documents carry UTC times, practices' the server's local time.
std::string timestamp_now(bool utc) {
  auto t = utc ? platform::util::utc_now() : platform::util::local_now();
  return platform::util::to_iso(platform::util::DateTime(t.date(), t.hour(), t.minute(), t.second(), 0));
}

}  // namespace

web::Response upload_document(App& app, const web::Request& req, platform::sql::Session& db, const Utente& me,
                              DocOwner kind, std::int64_t id) {
  const bool person = kind == DocOwner::persona;
  if (!owner_exists(db, kind, id)) throw web::HttpError::not_found();
  const std::string back = owner_page(kind, id);
  auto file = req.file("file");
  std::string name = file ? file->safe_basename() : std::string();
  if (trim(name).empty()) return web::Response::redirect(back + "?msg=nofile", 303);
  // Its own sidecar would overwrite a .json document: refused, nothing stored.
  if (has_json_extension(name)) return web::Response::redirect(back + "?msg=json", 303);
  std::optional<std::string> display = trim(req.form_value("display_name").value_or(""));
  if (person && display->empty()) display.reset();  // people show the stored name instead
  auto stored = store_document(documents_dir(app, kind, id), *file, name, display, timestamp_now(person));
  if (person) {
    log_operazione(db, &me, "upload_doc_persona", "Persona", id,
                   Json{{"filename", stored.filename}, {"display_name", stored.display_name}});
    db.commit();
  }
  return web::Response::redirect(back, 303);
}

web::Response open_document(App& app, DocOwner kind, std::int64_t id, std::string_view filename) {
  auto path = document_path(documents_dir(app, kind, id), filename);
  std::error_code ec;
  if (!path || has_json_extension(filename) || !fs::is_regular_file(*path, ec)) throw web::HttpError::not_found();
  return web::Response::send_file(*path, platform::http::mime_type_for(filename), std::string(filename));
}

web::Response delete_document(App& app, platform::sql::Session& db, const Utente& me, DocOwner kind,
                              std::int64_t id, std::string_view filename) {
  const bool person = kind == DocOwner::persona;
  const std::string back = owner_page(kind, id);
  auto path = document_path(documents_dir(app, kind, id), filename);
  std::error_code ec;
  // Names outside the folder, and sidecars, count as missing.
  if (!path || has_json_extension(filename) || !fs::exists(fs::symlink_status(*path, ec)))
    return web::Response::redirect(back, 303);
  auto meta = read_sidecar(*path);
  remove_document(*path);
  if (person) {
    log_operazione(db, &me, "delete_doc_persona", "Persona", id,
                   Json{{"filename", std::string(filename)},
                        {"display_name", meta ? Json(meta->display_name) : Json(nullptr)}});
    db.commit();
  }
  auto res = web::Response::redirect(back, 303);
  std::string shown = meta && !meta->display_name.empty() ? meta->display_name : std::string(filename);
  set_flash(res, "Documento «" + shown + "» eliminato.");
  return res;
}

web::Response document_route_with_slash(App& app, platform::sql::Session& db, const Utente& me, DocOwner kind,
                                        std::int64_t id, std::string_view rest) {
  constexpr std::string_view kDelete = "/delete";
  if (rest.size() > kDelete.size() && rest.substr(rest.size() - kDelete.size()) == kDelete)
    return delete_document(app, db, me, kind, id, rest.substr(0, rest.size() - kDelete.size()));
  throw web::HttpError::not_found();
}

}  // namespace novatrio
