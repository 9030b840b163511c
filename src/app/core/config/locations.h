#pragma once
// Where the program finds its read-only resources and the installation's own files.
#include <filesystem>
#include <vector>

namespace novatrio::config {

// $NOVATRIO_RESOURCES when set, else the folder "resources" beside the executable.
std::filesystem::path resource_dir();

// $NOVATRIO_HOME when set, else ~/Novatrio.
std::filesystem::path install_dir();

// The installation's editable file: <install_dir>/config/app.yaml.
std::filesystem::path installation_config_file();

// The default configuration shipped with the program, in the order tried
// when an installation's own file is first made: <resources>/app/config/app.yaml,
// then <resources>/config/app.yaml.
std::vector<std::filesystem::path> embedded_config_files();

// The first candidate that exists; otherwise ConfigError "Config app.yaml non
// trovato in:" with every candidate numbered in the order tried.
std::filesystem::path first_existing(const std::vector<std::filesystem::path>& candidates);

// A relative path from a configuration file is taken from the installation folder.
std::filesystem::path resolve_install_path(const std::filesystem::path& p);

}  // namespace novatrio::config
