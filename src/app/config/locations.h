#pragma once
// Where the program finds its read-only resources and the installation's own files.
#include <filesystem>

namespace novatrio::config {

// $NOVATRIO_RESOURCES when set, else the folder "resources" beside the executable.
std::filesystem::path resource_dir();

// $NOVATRIO_HOME when set, else ~/Novatrio.
std::filesystem::path install_dir();

// The installation's editable file: <install_dir>/config/app.yaml.
std::filesystem::path installation_config_file();

// A relative path from a configuration file is taken from the installation folder.
std::filesystem::path resolve_install_path(const std::filesystem::path& p);

}  // namespace novatrio::config
