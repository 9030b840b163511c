// The journal of a restore in place, and the two ways out of an
// interrupted one: back to the previous content, or on to the end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "app/backup/backup_detail.h"
#include "platform/web/json_reader.h"

namespace novatrio::backup_detail {

namespace fs = std::filesystem;
using platform::Json;

std::function<void(const std::string& step)> restore_step_hook;

void restore_step(const std::string& step) {
  if (restore_step_hook) restore_step_hook(step);
}

bool is_restore_name(const std::string& name) { return name.starts_with(kRestorePrefix); }

std::vector<fs::path> items_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "backups" && !is_restore_name(name)) out.push_back(e.path());
  }
  return out;
}

namespace {

constexpr std::size_t kJournalMaxBytes = 64 * 1024;

const char* phase_name(RestorePhase p) {
  switch (p) {
    case RestorePhase::moving_out: return "moving_out";
    case RestorePhase::moving_in: return "moving_in";
    case RestorePhase::committed: return "committed";
  }
  return "";
}

[[noreturn]] void fail_errno(const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::system_category()));
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename stands; only its durability on power loss is at stake
  ::fsync(fd);
  ::close(fd);
}

// One name, as the journal's writer made it: nothing a crafted journal
// could use to reach outside the two folders.
bool plain_name(const std::string& name, std::string_view prefix) {
  return name.starts_with(prefix) && name.size() > prefix.size() && name.find('/') == std::string::npos;
}

}  // namespace

fs::path journal_file(const fs::path& work) { return work / (std::string(kRestorePrefix) + "journal"); }

void remove_journal(const fs::path& work) {
  std::error_code ec;
  fs::remove(journal_file(work), ec);
  sync_folder(work);
}

void write_journal(const RestoreJournal& j) {
  const Json doc{{"archive", j.archive},
                 {"incoming", j.incoming.filename().string()},
                 {"previous", j.previous.filename().string()},
                 {"phase", phase_name(j.phase)}};
  const std::string text = doc.dump() + "\n";
  const fs::path file = journal_file(j.work);
  const fs::path tmp = file.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("open", tmp);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    errno = saved;
    ::unlink(tmp.c_str());
    fail_errno("write", tmp);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail_errno("rename", file);
  }
  sync_folder(j.work);
}

std::optional<RestoreJournal> read_journal(const fs::path& work) {
  const fs::path file = journal_file(work);
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
  const auto unreadable = [&](const std::string& why) {
    return BackupError("Il giornale del ripristino interrotto " + file.string() + " non è leggibile (" + why + ").");
  };
  std::ifstream in(file, std::ios::binary);
  std::string text(kJournalMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw unreadable("lettura non riuscita");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kJournalMaxBytes) throw unreadable("file troppo grande");
  RestoreJournal j;
  j.work = work;
  std::string incoming, previous, phase;
  try {
    const Json doc = platform::read_json(text);
    incoming = doc.at("incoming").get<std::string>();
    previous = doc.at("previous").get<std::string>();
    phase = doc.at("phase").get<std::string>();
    j.archive = doc.at("archive").get<std::string>();
  } catch (const std::exception&) {
    throw unreadable("contenuto non valido");
  }
  if (!plain_name(incoming, work.filename().string() + "_RESTORE_TMP_") || !plain_name(previous, kRestorePrefix))
    throw unreadable("cartelle non valide");
  j.incoming = work.parent_path() / incoming;
  j.previous = work / previous;
  if (phase == "moving_out") j.phase = RestorePhase::moving_out;
  else if (phase == "moving_in") j.phase = RestorePhase::moving_in;
  else if (phase == "committed") j.phase = RestorePhase::committed;
  else throw unreadable("fase sconosciuta");
  return j;
}

void roll_back(RestoreJournal& j, bool keep_incoming) {
  if (j.phase == RestorePhase::moving_in) {
    // Every item now in the work folder came from the archive; without
    // the previous content there is nothing to put in their place.
    if (!fs::is_directory(j.previous))
      throw BackupError("la copia del contenuto precedente non c'è più: " + j.previous.string());
    for (const auto& p : items_of(j.work)) fs::remove_all(p);
    // From here on the work folder holds only previous items, as before the
    // first item came in: a repeat must not remove anything.
    j.phase = RestorePhase::moving_out;
    write_journal(j);
  }
  std::error_code ec;
  if (fs::is_directory(j.previous, ec)) {
    for (const auto& e : fs::directory_iterator(j.previous)) fs::rename(e.path(), j.work / e.path().filename());
    fs::remove(j.previous);
  }
  if (!keep_incoming) fs::remove_all(j.incoming, ec);
  remove_journal(j.work);
}

void finish(const RestoreJournal& j) {
  std::error_code ec;
  fs::remove_all(j.previous, ec);
  restore_step("previous content removed");
  fs::remove_all(j.incoming, ec);
  restore_step("extracted folder removed");
  remove_journal(j.work);
}

}  // namespace novatrio::backup_detail
