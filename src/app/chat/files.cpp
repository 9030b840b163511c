// Files in the chat: uploads (kept under the work folder's
// chat_attachments), downloads, a channel's list of files, and the export
// of a channel's history as JSON or text.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/chat/api.h"
#include "app/chat/chat.h"
#include "app/chat/export.h"
#include "app/chat/file_types.h"
#include "app/core/app.h"
#include "app/core/private_files.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/sql/dialect.h"
#include "platform/util/crypto.h"
#include "platform/util/log.h"
#include "platform/util/text.h"

namespace novatrio::chat {

namespace web = platform::web;
namespace sql = platform::sql;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxFileSize = 52428800;  // 50 MiB; a file of exactly this size passes
// What a multipart body may carry beside the file itself (part headers, the
// two ids, boundaries) before its announced length alone refuses it.
constexpr std::uint64_t kMultipartAllowance = 64u << 10;
// The shift by 20 bits turns bytes into MiB: 52428800 >> 20 is 50, so the text follows the limit
// when it changes.
const std::string kTooLarge = "File troppo grande (max " + std::to_string(kMaxFileSize >> 20) + "MB)";

// The stored name's extension: from the last dot of the uploaded name, kept
// only when it is a plain short word, so nothing odd reaches the disk.
std::string extension_of(const std::string& filename) {
  // Only the last dot counts: "dati.tar.gz" gives ".gz".
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = filename.substr(dot);
  // The size includes the dot, so 1 to 15 characters may follow it. A name ending in a dot gives
  // "." and is stored without an extension.
  if (ext.size() < 2 || ext.size() > 16) return "";
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return "";
  return ext;
}

// The file's content to dest, readable by its owner only; never read whole
// into memory when the upload was spilled to disk.
void store_file(const platform::http::UploadedFile& f, const fs::path& dest) {
  // The folder must exist before either branch can create the file in it.
  create_private_directories(dest.parent_path());
  if (auto spilled = f.temp_path()) copy_to_private_file(*spilled, dest);
  else write_private_file(dest, f.bytes());
}

// The first bytes of the upload, for the content checks: never the whole of
// a file that was spilled to disk.
std::string head_of(const platform::http::UploadedFile& f) {
  if (auto spilled = f.temp_path()) {
    std::string head(kContentHeadBytes, '\0');
    std::ifstream in(*spilled, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
  }
  return f.bytes().substr(0, kContentHeadBytes);
}

void announce_attachment(App& app, std::int64_t channel_id, std::int64_t message_id, std::int64_t attachment_id) {
  try {
    App* self = &app;
    app.jobs.post([self, channel_id, message_id, attachment_id] {
      auto db = self->db->session();
      Json all = Json::array(), added = nullptr;
      for (const auto& a : chat_attachments_table().select(db, "WHERE message_id = ? ORDER BY id", message_id)) {
        Json shape = attachment_json(db, a);
        if (a.id == attachment_id) added = shape;
        all.push_back(std::move(shape));
      }
      chat_manager(*self).broadcast_to_channel(
          channel_id,
          Json{{"type", "attachment_added"}, {"message_id", message_id}, {"attachment", added}, {"all_attachments", all}});
    });
  } catch (const std::exception& e) {
    platform::util::log_line(platform::util::LogLevel::error,
                             std::string("[CHAT] Errore notifica allegato: ") + e.what());
  }
}

web::Response upload(Ctx& c) {
  auto file = c.req.file("file");
  if (!file) missing_input("body", "file");
  if (file->size > kMaxFileSize) refuse(400, kTooLarge);
  std::string filename = utf8_prefix(file->safe_basename(), 255);
  auto kind = classify_attachment(platform::util::ascii_lower(file->content_type), filename, head_of(*file));
  if (kind.verdict == AttachmentType::Verdict::type_refused)
    refuse(400, "Tipo file non permesso: " + file->content_type);
  if (kind.verdict == AttachmentType::Verdict::content_refused)
    refuse(400, "Il contenuto del file non corrisponde al tipo " + kind.extension);
  const std::string& type = kind.media_type;
  auto channel_id = c.req.integer("channel_id");
  if (channel_id && !is_channel_member(c.db, *channel_id, c.me().id)) refuse(403, "Non sei membro di questo canale");
  auto message_id = c.req.integer("message_id");

  std::string stored = platform::util::uuid4() + extension_of(filename);
  fs::path folder = chat_attachments_dir(c.app) /
                    (message_id ? fs::path(std::to_string(*message_id)) : fs::path("temp") / std::to_string(c.me().id));
  fs::path dest = folder / stored;
  try {
    store_file(*file, dest);
  } catch (const std::exception& e) {
    refuse(500, std::string("Errore salvataggio file: ") + e.what());
  }
  auto size = static_cast<std::int64_t>(fs::file_size(dest));
  if (!message_id)
    return web::Response::json(Json{{"temp_path", dest.string()},
                                    {"filename", filename},
                                    {"stored_filename", stored},
                                    {"file_size", size},
                                    {"mime_type", type}});
  auto drop = [&](int status, const char* text) {
    std::error_code ec;
    fs::remove(dest, ec);
    fs::remove(folder, ec);  // only when nothing else is in it
    refuse(status, text);
  };
  auto m = chat_messages_table().get(c.db, *message_id);
  if (!m) drop(404, "Messaggio non trovato");
  if (m->channel_id && !is_channel_member(c.db, *m->channel_id, c.me().id)) drop(403, "Non sei membro di questo canale");
  ChatAttachment a;
  a.message_id = m->id;
  a.filename = filename;
  a.stored_filename = stored;
  a.file_path = dest.string();
  a.file_size = size;
  a.mime_type = type;
  a.uploaded_at = chat_now();
  a.uploaded_by_id = c.me().id;
  c.db.begin_write();
  chat_attachments_table().insert(c.db, a);
  c.db.commit();
  if (m->channel_id) announce_attachment(c.app, *m->channel_id, m->id, a.id);
  return web::Response::json(Json{{"attachment", attachment_json(c.db, a)}, {"message", "File caricato con successo"}});
}

web::Response download(Ctx& c) {
  auto a = chat_attachments_table().get(c.db, c.req.path_int("attachment_id"));
  if (!a) refuse(404, "Allegato non trovato");
  auto m = chat_messages_table().get(c.db, a->message_id);
  auto ch = m && m->channel_id ? chat_channels_table().get(c.db, *m->channel_id) : std::nullopt;
  if (!ch) refuse(404, "Canale non trovato");
  if (!may_read(c.db, *ch, c.me())) refuse(403, "Non hai permesso di scaricare questo file");
  std::error_code ec;
  if (!fs::is_regular_file(a->file_path, ec)) refuse(404, "File non trovato sul server");
  auto r = web::Response::send_file(a->file_path, a->mime_type, a->filename);
  r.header("X-Content-Type-Options", "nosniff");
  return r;
}

web::Response channel_files(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  member_or_refuse(c.db, channel_id, c.me().id, 404);
  Json out = Json::array();
  std::int64_t total = 0;
  for (const auto& r : c.db.query(
           "SELECT a.id, a.filename, a.file_size, a.mime_type, a.file_path, a.uploaded_at, a.message_id, u.id, u.nome"
           " FROM chat_attachments a JOIN chat_messages m ON m.id = a.message_id"
           " LEFT JOIN utenti u ON u.id = m.utente_id"
           " WHERE m.channel_id = ? AND " + sql::is_not_true("m.is_deleted") +
               " ORDER BY a.uploaded_at DESC, a.id DESC",
           channel_id)) {
    auto size = r.get<std::int64_t>(2);
    total += size;
    Json author = r.is_null(7) ? Json(kSconosciuto) : r.is_null(8) ? Json(nullptr) : Json(r.get<std::string>(8));
    out.push_back(Json{{"id", r.get<std::int64_t>(0)},
                       {"filename", r.get<std::string>(1)},
                       {"file_size", size},
                       {"content_type", r.get<std::string>(3)},
                       {"file_path", r.get<std::string>(4)},
                       {"uploaded_at", chat_time(r.get<std::string>(5))},
                       {"message_id", r.get<std::int64_t>(6)},
                       {"uploaded_by", author}});
  }
  return web::Response::json(Json{{"attachments", out}, {"total_count", out.size()}, {"total_size", total}});
}

web::Response export_history(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  member_or_refuse(c.db, channel_id, c.me().id, 404);
  auto ch = channel_or_404(c.db, channel_id);
  bool json = c.req.text("format").value_or("json") == "json";
  auto r = export_channel(c.db, ch, json);
  r.header("X-Content-Type-Options", "nosniff");
  return r;
}

// The announced length alone refuses an upload far past the limit, before
// any of it is received; the exact size is checked once the file is in.
void refuse_oversized_bodies(web::Route& route) {
  // Keeps the route's present guard and runs it first, so its refusals come before the size check.
  // A missing or unparsable length passes here and is left to the route's body limit. The
  // threshold is 52428800 + 65536 = 52494336 bytes; a negative length becomes huge in the unsigned
  // cast and is refused.
  route.guarded([inner = route.guard](web::Request& req) {
    if (inner) inner(req);
    if (auto len = req.header("content-length"))
      if (auto n = web::parse_int(*len); n && static_cast<std::uint64_t>(*n) > kMaxFileSize + kMultipartAllowance)
        refuse(400, kTooLarge);
  });
}

}  // namespace

fs::path chat_attachments_dir(const App& app) { return app.settings.work_dir / "chat_attachments"; }

void mount_file_routes(Routes& r) {
  using web::Kind;
  auto& up = r.post("/chat/api/attachments/upload",
                    {web::form("message_id", Kind::Int), web::form("channel_id", Kind::Int)}, upload);
  // Room for a 50 MiB file and its form fields; the exact size is checked once it is in.
  up.runs_long().max_body(kMaxFileSize + kMultipartAllowance);
  // Wraps the guard the route has at this moment; one set later through guarded would replace the
  // size check.
  refuse_oversized_bodies(up);
  r.get("/chat/api/attachments/{attachment_id:int}/download", download).runs_long();
  r.get("/chat/api/channels/{channel_id:int}/attachments", channel_files);
  r.get("/chat/api/channels/{channel_id:int}/export", {web::query("format")}, export_history).runs_long();
}

}  // namespace novatrio::chat
