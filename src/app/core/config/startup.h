#pragma once
// Everything the launcher reads from app.yaml before the application is
// built, in start-up order.
#include <filesystem>

#include "app/core/config/installation.h"
#include "app/core/config/settings.h"

namespace novatrio::config {

struct StartupConfig {
  InstallationFile installation;
  LauncherSettings launcher;
  std::filesystem::path db_path;
  AppSettings settings;
};

// The installation's file made ready (created at first start), then the
// launcher's, the database's and the application's own searches, each
// finding that file first. Prints the "[DEBUG]" lines as it goes; throws
// ConfigError when start-up has to stop.
StartupConfig load_startup_config();

}  // namespace novatrio::config
