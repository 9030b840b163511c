#pragma once
// The office's data files (attachments, their sidecars, the database's
// folder) are readable by their owner only: folders 0700, files 0600.
#include <filesystem>
#include <string_view>

namespace novatrio {

// Creates the missing folders of `dir`, each 0700; folders that exist are
// left as they are. Throws std::system_error.
void create_private_directories(const std::filesystem::path& dir);

// Writes a new file 0600; fails when the name is taken. On any failure the
// partial file is removed and std::system_error thrown.
void write_private_file(const std::filesystem::path& dest, std::string_view bytes);
// The same, with the content of the file `source`, read in pieces.
void copy_to_private_file(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace novatrio
