#pragma once
// The installation's own app.yaml, made ready before any reader looks: it
// holds the installation's secrets, so it, and never the program's shared
// resource folder, is the file every reader prefers and the only one written.
#include <filesystem>
#include <optional>

#include "app/core/config/security.h"

namespace novatrio::config {

struct InstallationFile {
  std::filesystem::path file;                         // <install_dir>/config/app.yaml
  std::optional<std::filesystem::path> created_from;  // the default copied at this start
  bool left_security_behind = false;                  // that default carried a security section, not copied
  GeneratedSecurity security;                         // what this start generated
};

// When the file is missing, it is created from the embedded default (see
// embedded_config_files()) without that file's security section, with fresh
// secrets, mode 0600, in one piece; otherwise its missing security keys are
// filled in as ensure_security_settings() does. The resource folder is only
// read. Throws ConfigError.
InstallationFile prepare_installation_file();

// "[DEBUG]" lines telling what prepare_installation_file() did. Never a value.
void print_installation_notice(const InstallationFile& installation);

}  // namespace novatrio::config
