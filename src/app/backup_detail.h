#pragma once
// Helpers shared by the two halves of the backup store (backup.cpp,
// backup_restore.cpp); not for other callers.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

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

// Name prefixes, in the backup folder, of the database copies and the
// archives a backup is still writing, each followed by "<pid>-".
inline constexpr std::string_view kSnapshotPrefix = ".snapshot-";
inline constexpr std::string_view kPartialPrefix = ".partial-";

}  // namespace novatrio::backup_detail
