// Start-up's look at the work folder: an interrupted restore in place
// finished or undone, and what interrupted backups and restores left
// behind removed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "app/backup/backup.h"
#include "app/backup/backup_detail.h"
#include "platform/util/log.h"

namespace novatrio {

namespace fs = std::filesystem;
using namespace backup_detail;

namespace {

// Whether the name, "<prefix><pid>-...", is of a process other than this
// one that still runs (a second server on the same folder); a name that
// names no process is a leftover.
bool written_by_another_live_process(std::string_view name, std::string_view prefix) {
  name.remove_prefix(prefix.size());
  long pid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (err != std::errc() || end == name.data() || pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// libzip's temporary file of an archive being written: "<archive>.XXXXXX".
bool is_libzip_temporary(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.size() - dot == 7 && is_backup_name(name.substr(0, dot));
}

void remove_leftover(const fs::path& p, const char* what) {
  std::error_code ec;
  if (fs::remove_all(p, ec) > 0 && !ec)
    platform::util::log_line(platform::util::LogLevel::info,
                             std::string("[Novatrio] Rimosso ") + what + ": " + p.string());
}

void remove_leftovers(const fs::path& work) {
  std::error_code ec;
  const fs::path dir = backup_dir(work);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kSnapshotPrefix)) {
      if (!written_by_another_live_process(name, kSnapshotPrefix))
        remove_leftover(it->path(), "copia del database di un backup interrotto");
    } else if (name.starts_with(kPartialPrefix)) {
      if (!written_by_another_live_process(name, kPartialPrefix))
        remove_leftover(it->path(), "archivio incompleto di un backup interrotto");
    } else if (is_libzip_temporary(name)) {
      remove_leftover(it->path(), "archivio incompleto di un backup interrotto");
    }
  }
  remove_leftover(journal_file(work).string() + ".tmp", "giornale incompleto di un ripristino");
  const std::string tmp_prefix = work.filename().string() + "_RESTORE_TMP_";
  for (fs::directory_iterator it(work.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename().string().starts_with(tmp_prefix) && it->is_directory(e2))
      remove_leftover(it->path(), "cartella temporanea di un ripristino interrotto");
  }
}

}  // namespace

namespace backup_detail {

void recover_restore(const fs::path& work) {
  auto j = read_journal(work);
  if (!j) return;
  const std::string named = "Ripristino dal backup '" + j->archive + "'";
  try {
    if (j->phase == RestorePhase::committed) {
      finish(*j);
      platform::util::log_line(
          platform::util::LogLevel::warning,
          "[Novatrio] " + named + " interrotto dopo che i file erano al loro posto: completato ora.");
    } else {
      roll_back(*j, /*keep_incoming=*/false);
      platform::util::log_line(platform::util::LogLevel::warning,
                               "[Novatrio] " + named +
                                   " interrotto prima della fine: annullato, la cartella di lavoro è tornata com'era "
                                   "prima del ripristino. Ripeti il ripristino dalla pagina Backup.");
    }
  } catch (const std::exception& e) {
    throw BackupError(named + " interrotto, e non si è potuto né completare né annullare (" + why(e) +
                      "). Il contenuto precedente della cartella di lavoro è in " + j->previous.string() +
                      ", il giornale del ripristino in " + journal_file(work).string() + ".");
  }
}

}  // namespace backup_detail

void recover_work_folder(const fs::path& work_dir) {
  const fs::path work = folder_path(work_dir);
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return;
  recover_restore(work);
  remove_leftovers(work);
}

}  // namespace novatrio
