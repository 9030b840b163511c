#include "app/chat/export.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "app/chat/api.h"
#include "platform/sql/dialect.h"
#include "platform/util/time.h"

namespace novatrio::chat {

namespace sql = platform::sql;
namespace fs = std::filesystem;
using platform::Json;

namespace {

// Messages read at once: a few, whatever their size, are all memory holds.
constexpr std::int64_t kBatch = 16;

struct Line {
  ChatMessage message;
  std::string sender;
  std::vector<ChatAttachment> files;
};

// The next messages after `after_id`, with their senders and attachments.
std::vector<Line> lines_after(sql::Session& db, std::int64_t channel_id, std::int64_t after_id) {
  std::vector<Line> out;
  std::map<std::int64_t, std::size_t> where;
  for (const auto& r : db.query("SELECT " + chat_messages_table().select_list("m") +
                                    ", u.id, u.nome FROM chat_messages m LEFT JOIN utenti u ON u.id = m.utente_id"
                                    " WHERE m.channel_id = ? AND m.id > ? AND " + sql::is_not_true("m.is_deleted") +
                                    " ORDER BY m.id LIMIT ?",
                                channel_id, after_id, kBatch)) {
    Line l{chat_messages_table().from_row(r), kSconosciuto, {}};
    const auto n = r.size();
    if (!r.is_null(n - 2)) l.sender = r.is_null(n - 1) ? "" : r.get<std::string>(n - 1);
    where[l.message.id] = out.size();
    out.push_back(std::move(l));
  }
  if (out.empty()) return out;
  sql::List ids;
  for (const auto& l : out) ids.add(l.message.id);
  for (auto& a : chat_attachments_table().select(db, "WHERE " + sql::in_list("message_id") + " ORDER BY id", ids))
    out[where.at(a.message_id)].files.push_back(std::move(a));
  return out;
}

// A file of the system's temporary folder, for this user only, removed
// when the last holder lets go.
class TempFile {
 public:
  TempFile() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / "novatrio-export-XXXXXX").string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("export: cannot create a temporary file: " + std::string(std::strerror(errno)));
    path_ = name;
    out_ = ::fdopen(fd, "wb");
    if (!out_) {
      ::close(fd);
      remove();
      throw std::runtime_error("export: cannot open the temporary file");
    }
  }
  ~TempFile() {
    if (out_) std::fclose(out_);
    remove();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) fail();
  }
  // Everything written reaches the file; nothing more is written.
  void finish() {
    std::FILE* f = out_;
    out_ = nullptr;
    if (std::fclose(f) != 0) fail();
  }
  const fs::path& path() const { return path_; }

 private:
  [[noreturn]] void fail() {
    throw std::runtime_error("export: cannot write the temporary file: " + std::string(std::strerror(errno)));
  }
  void remove() {
    std::error_code ec;
    fs::remove(path_, ec);
  }

  fs::path path_;
  std::FILE* out_ = nullptr;
};

// Accents and other non-ASCII characters as they are; the value indented
// as it would be `depth` spaces deep in a document dumped whole.
std::string dumped(const Json& value, int depth) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(static_cast<std::size_t>(depth), ' ');
  }
  return out;
}

Json message_entry(const Line& l) {
  Json files = Json::array();
  for (const auto& a : l.files) files.push_back({{"filename", a.filename}, {"size", a.file_size}, {"type", a.mime_type}});
  return Json{{"id", l.message.id},
              {"sender", l.sender},
              {"text", l.message.message},
              {"created_at", chat_time(l.message.timestamp)},
              {"edited_at", chat_time(l.message.edited_at)},
              {"attachments", files}};
}

// The lines of one message in the text form, each ending its line.
std::string text_entry(const Line& l) {
  std::string out = "[" + italian_date_time(l.message.timestamp) + "] " + l.sender + ":\n";
  out += "  " + l.message.message + "\n";
  if (!l.files.empty()) {
    std::string names;
    for (const auto& a : l.files) names += (names.empty() ? "" : ", ") + a.filename;
    out += "  \xF0\x9F\x93\x8E Allegati: " + names + "\n";
  }
  if (l.message.edited_at) out += "  (modificato: " + italian_date_time(*l.message.edited_at) + ")\n";
  return out;
}

template <class F>
void each_line(sql::Session& db, std::int64_t channel_id, F&& f) {
  std::int64_t after = 0;
  for (;;) {
    auto batch = lines_after(db, channel_id, after);
    if (batch.empty()) return;
    for (const auto& l : batch) f(l);
    after = batch.back().message.id;
  }
}

void write_json(sql::Session& db, const ChatChannel& ch, TempFile& out) {
  Json channel{{"id", ch.id},
               {"name", ch.name ? Json(*ch.name) : Json(nullptr)},
               {"type", ch.type},
               {"export_date", chat_time(chat_now())}};
  out.write("{\n  \"channel\": " + dumped(channel, 2) + ",\n  \"messages\": [");
  std::size_t total = 0;
  each_line(db, ch.id, [&](const Line& l) {
    out.write(total++ ? ",\n    " : "\n    ");
    out.write(dumped(message_entry(l), 4));
  });
  out.write(std::string(total ? "\n  ]" : "]") + ",\n  \"total_messages\": " + std::to_string(total) + "\n}");
}

void write_text(sql::Session& db, const ChatChannel& ch, TempFile& out) {
  auto total = db.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM chat_messages WHERE channel_id = ? AND " + sql::is_not_true("is_deleted"), ch.id);
  out.write("=== EXPORT CHAT: " + ch.name.value_or("") + " ===\n" + "Data export: " + italian_date_time(chat_now()) +
            "\n" + "Totale messaggi: " + std::to_string(total) + "\n" + std::string(60, '=') + "\n");
  // A blank line before each message.
  each_line(db, ch.id, [&](const Line& l) { out.write("\n" + text_entry(l)); });
}

std::string export_name(const ChatChannel& ch, const char* ext) {
  std::string name = ch.name.value_or("");
  for (char& c : name)
    if (c == ' ') c = '_';
  auto d = platform::util::local_now().date();
  char day[16];
  std::snprintf(day, sizeof day, "%04d%02u%02u", d.year(), d.month(), d.day());
  return "chat_" + name + "_" + day + ext;
}

}  // namespace

platform::web::Response export_channel(sql::Session& db, const ChatChannel& channel, bool json) {
  auto file = std::make_shared<TempFile>();
  // One read snapshot: the count in the heading and the messages written agree.
  db.begin_read();
  if (json) write_json(db, channel, *file);
  else write_text(db, channel, *file);
  db.rollback();
  file->finish();
  auto r = platform::web::Response::send_file(file->path(), json ? "application/json" : "text/plain; charset=utf-8",
                                              export_name(channel, json ? ".json" : ".txt"));
  r.keep = std::move(file);
  return r;
}

}  // namespace novatrio::chat
