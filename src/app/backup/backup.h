#pragma once
// Backups of the work folder: ZIP archives in its own `backups` folder,
// named after the local time they were made, pruned by age and by count,
// and restored in place or into a new folder beside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace novatrio {

// A failure, with the message shown to the user.
class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BackupListing {
  std::string filename;
  std::string mtime;  // local, YYYY-MM-DD HH:MM:SS
  std::string label;  // "<filename> (YYYY-MM-DD HH:MM)"
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
};

// The running server's database, when its file may lie in the work folder.
// Its entry is written from the consistent copy `snapshot` makes (never the
// file as it lies, which writers change meanwhile), its journals are left
// out, and a restore replaces the work folder's content inside `exclusive`,
// with the database to itself. Before anything is moved, `check` is given
// the extracted copy of the file and throws, saying why, when that copy
// cannot serve; inside `exclusive`, `carry_over` reads what the replaced
// database hands on and returns the step that applies it to the restored
// one after the swap (that step throws when the restored file fails).
struct LiveDatabase {
  std::filesystem::path file;
  std::function<void(const std::filesystem::path& dest)> snapshot;
  std::function<void(const std::function<void()>& swap)> exclusive;
  std::function<void(const std::filesystem::path& extracted)> check;
  std::function<std::function<void()>()> carry_over;
};

// How far a backup has got, for long ones.
struct BackupProgress {
  std::uint64_t files = 0, files_total = 0;
  std::uint64_t bytes = 0, bytes_total = 0;
};
using BackupProgressFn = std::function<void(const BackupProgress&)>;

// The absolute parent folder of the attachments root, links resolved.
std::filesystem::path get_work_dir_from_attachments(const std::filesystem::path& attachments_dir);

// Writes <work>/backups/Novatrio-backup-<YYYYMMDD-HHMMSS>.zip with every file
// below the work folder except those below a folder named `backups`, then
// applies retention when either setting is given. Returns the archive.
std::filesystem::path create_backup(const std::filesystem::path& work_dir, std::optional<int> max_files,
                                    std::optional<int> max_age_days, const LiveDatabase* db = nullptr,
                                    const BackupProgressFn& progress = {});

// Every .zip (any case) directly in the backup folder, newest first.
std::vector<BackupListing> list_backups(const std::filesystem::path& work_dir);

// Deletes backups older than max_age_days whole days, then all but the
// newest max_files, sparing the newest backup of each whole day of age
// within max_age_days (30 days when that is off), so that a burst of
// backups cannot push out the restore points of the days before; a setting
// that is null, zero or negative is off. Deletion failures are ignored.
void cleanup_backups(const std::filesystem::path& work_dir, std::optional<int> max_files,
                     std::optional<int> max_age_days);

// The archive `filename` of the backup folder: a regular file directly in
// it whose name ends in .zip; otherwise "File di backup non valido: ...".
std::filesystem::path backup_file_path(const std::filesystem::path& work_dir, const std::string& filename);

// Replaces the work folder's content (all but its `backups` folder) with the
// archive's. The archive is extracted into a temporary folder beside the
// work folder and its database checked (LiveDatabase::check) before anything
// is moved; then a journal in the work folder records each step of the swap,
// so that a failure puts the previous content back at once, and a process
// killed meanwhile has it finished or undone at its next start
// (recover_work_folder). A failed swap keeps the extracted copy until then.
// Returns the work folder.
std::filesystem::path effective_restore_backup_file(const std::filesystem::path& work_dir,
                                                    const std::string& filename, const LiveDatabase* db = nullptr);

// Extract the newest (or the named) archive into a new folder beside the
// work folder, "<name>_RESTORE_<YYYYMMDD-HHMMSS>", which they return; the
// work folder is not touched.
std::filesystem::path restore_latest_backup(const std::filesystem::path& work_dir);
std::filesystem::path restore_backup_file(const std::filesystem::path& work_dir, const std::string& filename);

// An entry name made safe to extract: its parts joined by '/', without
// empty, "." and ".." parts, so that it always names a place inside the
// destination ("" when nothing is left).
std::string inside_name(const std::string& entry_name);

// At start, before the configuration is read and the database opened:
// finishes a restore in place that was interrupted after its files were in
// place, or undoes one interrupted before, then removes what interrupted
// backups and restores left behind (database copies, partial archives,
// temporary restore folders). Console lines say what was done; a folder
// with nothing to recover is left alone. Throws BackupError when an
// interrupted restore can be neither finished nor undone.
void recover_work_folder(const std::filesystem::path& work_dir);

// Console lines ("[Novatrio] Backup in corso: ...") every few seconds of a
// backup that takes long.
BackupProgressFn console_backup_progress();

}  // namespace novatrio
