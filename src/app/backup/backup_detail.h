#pragma once
// Helpers shared by the parts of the backup store (backup.cpp,
// backup_restore.cpp, backup_journal.cpp, backup_recovery.cpp); not for
// other callers.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/backup.h"

namespace novatrio::backup_detail {

// The local time now, formatted by strftime.
std::string local_stamp(const char* format);
// A failure's reason for a message: the system's words and the path for a
// filesystem error, what() otherwise.
std::string why(const std::exception& e);
// Absolute, normalised, without a trailing separator.
std::filesystem::path folder_path(const std::filesystem::path& p);
std::filesystem::path backup_dir(const std::filesystem::path& work_dir);
// Ends in ".zip", letters in any case.
bool is_backup_name(const std::string& name);
// The database file's name relative to the work folder, when it lies in
// it and would be archived (not below a `backups` folder).
std::optional<std::string> database_entry(const std::filesystem::path& work_dir, const LiveDatabase& db);

// Names of the work folder's top level that belong to a restore under way
// (its journal, the previous content): never archived, moved or restored.
inline constexpr std::string_view kRestorePrefix = ".novatrio-restore-";
bool is_restore_name(const std::string& name);
// The items of a folder's top level that a restore swaps: all but the
// `backups` folder and the restore's own names.
std::vector<std::filesystem::path> items_of(const std::filesystem::path& dir);

// Name prefixes, in the backup folder, of the database copies and the
// archives a backup is still writing, each followed by "<pid>-".
inline constexpr std::string_view kSnapshotPrefix = ".snapshot-";
inline constexpr std::string_view kPartialPrefix = ".partial-";

// A restore in place as its journal records it. The swap moves the work
// folder's items into `previous` (inside the work folder, so that every
// such move is a rename and happens whole or not at all), then the
// extracted items from `incoming` (beside it) into the work folder.
enum class RestorePhase { moving_out, moving_in, committed };
struct RestoreJournal {
  std::string archive;  // the archive's file name, for messages
  std::filesystem::path work, incoming, previous;
  RestorePhase phase = RestorePhase::moving_out;
};

// Where the work folder keeps the journal of a restore under way.
std::filesystem::path journal_file(const std::filesystem::path& work);
// Written under a temporary name, flushed to disk, then renamed: a kill
// leaves the state before or after, never half of one. Throws.
void write_journal(const RestoreJournal& j);
// The journal the work folder holds, if any; BackupError when unreadable.
std::optional<RestoreJournal> read_journal(const std::filesystem::path& work);
// Removes it (nothing when there is none).
void remove_journal(const std::filesystem::path& work);
// Puts the previous content back: the extracted items moved in so far
// leave the work folder, every item kept aside returns, then the folders of
// the restore (the extracted one unless kept) and the journal go. Can be
// run again after it was itself interrupted. Throws when an item cannot be
// put back; the journal then stays.
void roll_back(RestoreJournal& j, bool keep_incoming);
// What a committed restore leaves goes: the previous content, the
// extracted folder, last the journal.
void finish(const RestoreJournal& j);
// The restore the work folder's journal records (if any) finished when it
// was committed, undone otherwise; a console line says which. BackupError
// when it can be neither.
void recover_restore(const std::filesystem::path& work);

// Called with the name of each step a restore in place has just done;
// empty in the program. Tests stop the restore there as a kill would.
extern std::function<void(const std::string& step)> restore_step_hook;
void restore_step(const std::string& step);

}  // namespace novatrio::backup_detail
