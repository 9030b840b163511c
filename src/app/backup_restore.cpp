// Restoring a backup archive: in place (through a temporary folder beside
// the work folder) or side by side in a new folder.
#include <chrono>
#include <vector>

#include "app/backup.h"
#include "app/backup_detail.h"
#include "app/private_files.h"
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

void move_item(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
  // The work folder is a mount point of its own: copy, then remove.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

std::vector<fs::path> items_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "backups") out.push_back(e.path());
  return out;
}

// Empties the work folder but for its backups, then moves the extracted
// items in. The work folder's own `backups` folder is never touched.
void swap_content(const fs::path& work_dir, const fs::path& tmp) {
  try {
    for (const auto& p : items_of(work_dir)) fs::remove_all(p);
  } catch (const std::exception& e) {
    throw BackupError("Impossibile svuotare la cartella di lavoro (" + why(e) +
                      "); la copia estratta resta in " + tmp.string());
  }
  for (const auto& p : items_of(tmp)) {
    try {
      fs::remove_all(work_dir / p.filename());
      move_item(p, work_dir / p.filename());
    } catch (const std::exception& e) {
      throw BackupError("Impossibile ripristinare " + p.filename().string() + " (" + why(e) +
                        "); la copia estratta resta in " + tmp.string());
    }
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
  const fs::path tmp = sibling(work_dir, "_RESTORE_TMP_");
  extract_into_new(archive, tmp, "La cartella temporanea di ripristino");
  bool swapping = false;
  try {
    auto swap = [&] {
      swapping = true;
      swap_content(work_dir, tmp);
    };
    if (db && db->exclusive) db->exclusive(swap);
    else swap();
  } catch (...) {
    // Kept for a repeat once the work folder was touched; useless before.
    std::error_code ec;
    if (!swapping) fs::remove_all(tmp, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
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
