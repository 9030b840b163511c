// Restoring a backup archive: in place (extracted beside the work folder,
// checked, then swapped in under a journal) or side by side in a new folder.
#include <chrono>
#include <vector>

#include "app/backup/backup.h"
#include "app/backup/backup_detail.h"
#include "app/core/private_files.h"
#include "platform/zip/zip.h"

namespace novatrio {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using namespace backup_detail;

namespace {

fs::path sibling(const fs::path& work_dir, const std::string& middle) {
  return work_dir.parent_path() / (work_dir.filename().string() + middle + local_stamp("%Y%m%d-%H%M%S"));
}

void check_space(const platform::zip::Reader& r, const fs::path& dest) {
  std::uint64_t needed = 0;
  for (const auto& e : r.entries()) needed += e.size;
  std::error_code ec;
  auto space = fs::space(dest, ec);
  if (!ec && needed > space.available)
    throw BackupError("Spazio su disco insufficiente per estrarre il backup: servono " +
                      std::to_string(needed >> 20) + " MB, ne restano " + std::to_string(space.available >> 20) +
                      " MB.");
}

// Every entry below dest, whatever its name says; each no larger than the
// size the archive declares for it.
void extract_archive(const fs::path& archive, const fs::path& dest) {
  try {
    auto r = platform::zip::Reader::open_file(archive);
    check_space(r, dest);
    for (std::size_t i = 0; i < r.entries().size(); ++i) {
      const auto& e = r.entries()[i];
      std::string rel = inside_name(e.name);
      if (rel.empty()) continue;
      fs::path target = dest / rel;
      if (e.directory) {
        create_private_directories(target);
        continue;
      }
      create_private_directories(target.parent_path());
      r.extract(i, target, e.size);
      if (e.mtime) {
        std::error_code ec;
        fs::last_write_time(target, fs::file_time_type::clock::from_sys(chr::system_clock::from_time_t(*e.mtime)), ec);
      }
    }
  } catch (const BackupError&) {
    throw;
  } catch (const std::exception& e) {
    throw BackupError("Estrazione del backup non riuscita: " + why(e));
  }
}

// A new folder with the archive's content; nothing is left when that fails.
void extract_into_new(const fs::path& archive, const fs::path& folder, const std::string& what) {
  std::error_code ec;
  if (fs::exists(folder, ec) || !fs::create_directory(folder, ec) || ec)
    throw BackupError(what + " esiste già o non può essere creata: " + folder.string());
  fs::permissions(folder, fs::perms::owner_all, ec);
  try {
    extract_archive(archive, folder);
  } catch (...) {
    fs::remove_all(folder, ec);
    throw;
  }
}

// The extracted item into the work folder: renamed when both lie on one
// device, copied then removed when the work folder is a mount point of its
// own (a kill meanwhile leaves a partial copy that a roll-back removes).
void move_in(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

// The extracted database, before anything is moved: there must be one
// when the live database lies in the work folder, and it must serve.
void check_extracted(const fs::path& work_dir, const fs::path& incoming, const LiveDatabase* db) {
  if (!db || !db->check) return;
  const std::optional<std::string> name = database_entry(work_dir, *db);
  if (!name) return;  // the database lies elsewhere: a restore does not replace it
  const std::string unchanged = ". La cartella di lavoro non è stata modificata.";
  const fs::path extracted = incoming / *name;
  std::error_code ec;
  if (!fs::is_regular_file(extracted, ec))
    throw BackupError("Backup non ripristinato: l'archivio non contiene il database (" + *name + ")" + unchanged);
  try {
    db->check(extracted);
  } catch (const std::exception& e) {
    throw BackupError("Backup non ripristinato: " + std::string(e.what()) + unchanged);
  }
}

// Puts the previous content back after a failed step, and says so.
[[noreturn]] void undo(RestoreJournal& j, const std::string& reason) {
  try {
    roll_back(j, /*keep_incoming=*/true);
  } catch (const std::exception& e) {
    throw BackupError(reason + "; la cartella di lavoro non si è potuta riportare com'era (" + why(e) +
                      "): il contenuto precedente è in " + j.previous.string() +
                      " e Novatrio lo rimette al suo posto al prossimo avvio.");
  }
  throw BackupError(reason + "; la cartella di lavoro è tornata com'era e la copia estratta resta in " +
                    j.incoming.string());
}

// The work folder's items into `previous`, the extracted ones in, the
// database brought in line; the journal moves on before each phase.
void swap_content(RestoreJournal& j, const LiveDatabase* db) {
  std::function<void()> settle;
  try {
    if (db && db->carry_over) settle = db->carry_over();
    create_private_directories(j.previous);
    for (const auto& p : items_of(j.work)) {
      fs::rename(p, j.previous / p.filename());
      restore_step("moved out " + p.filename().string());
    }
  } catch (const std::exception& e) {
    undo(j, "Impossibile svuotare la cartella di lavoro (" + why(e) + ")");
  }
  std::string item;
  try {
    j.phase = RestorePhase::moving_in;
    write_journal(j);
    restore_step("moving in");
    for (const auto& p : items_of(j.incoming)) {
      item = p.filename().string();
      move_in(p, j.work / item);
      restore_step("moved in " + item);
    }
    item.clear();
    if (settle) settle();
    restore_step("database settled");
    j.phase = RestorePhase::committed;
    write_journal(j);
    restore_step("committed");
  } catch (const BackupError& e) {
    undo(j, e.what());
  } catch (const std::exception& e) {
    undo(j, item.empty() ? "Ripristino non riuscito (" + why(e) + ")"
                         : "Impossibile ripristinare " + item + " (" + why(e) + ")");
  }
}

fs::path require_backup_dir(const fs::path& work_dir) {
  fs::path dir = backup_dir(work_dir);
  if (!fs::is_directory(dir)) throw BackupError("Nessuna cartella 'backups' trovata in: " + dir.string());
  return dir;
}

fs::path restore_beside(const fs::path& work_dir, const fs::path& archive) {
  fs::path folder = sibling(work_dir, "_RESTORE_");
  extract_into_new(archive, folder, "La cartella di ripristino");
  return folder;
}

}  // namespace

fs::path effective_restore_backup_file(const fs::path& work_dir_in, const std::string& filename,
                                       const LiveDatabase* db) {
  const fs::path work_dir = folder_path(work_dir_in);
  require_backup_dir(work_dir);
  const fs::path archive = backup_file_path(work_dir, filename);
  // A journal left by an attempt that could not put things back: undone
  // (or finished) first, so that this one starts from a whole folder.
  recover_restore(work_dir);
  RestoreJournal j{filename, work_dir, sibling(work_dir, "_RESTORE_TMP_"),
                   work_dir / (std::string(kRestorePrefix) + "previous-" + local_stamp("%Y%m%d-%H%M%S"))};
  extract_into_new(archive, j.incoming, "La cartella temporanea di ripristino");
  std::error_code ec;
  try {
    check_extracted(work_dir, j.incoming, db);
    write_journal(j);
  } catch (const BackupError&) {
    fs::remove_all(j.incoming, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove_all(j.incoming, ec);
    throw BackupError("Ripristino non avviato: " + why(e));
  }
  restore_step("journal written");
  bool entered = false;
  try {
    auto swap = [&] {
      entered = true;
      swap_content(j, db);
    };
    if (db && db->exclusive) db->exclusive(swap);
    else swap();
  } catch (const std::exception&) {
    // Refused before the swap began (the database stayed busy): nothing moved.
    if (!entered) {
      fs::remove_all(j.incoming, ec);
      remove_journal(work_dir);
    }
    throw;
  }
  finish(j);
  return work_dir;
}

fs::path restore_latest_backup(const fs::path& work_dir_in) {
  const fs::path work_dir = folder_path(work_dir_in);
  const fs::path dir = require_backup_dir(work_dir);
  auto all = list_backups(work_dir);
  if (all.empty()) throw BackupError("Nessun file di backup (.zip) trovato in: " + dir.string());
  return restore_beside(work_dir, dir / all.front().filename);
}

fs::path restore_backup_file(const fs::path& work_dir_in, const std::string& filename) {
  const fs::path work_dir = folder_path(work_dir_in);
  require_backup_dir(work_dir);
  return restore_beside(work_dir, backup_file_path(work_dir, filename));
}

}  // namespace novatrio
