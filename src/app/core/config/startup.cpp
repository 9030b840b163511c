#include "app/core/config/startup.h"

namespace novatrio::config {

StartupConfig load_startup_config() {
  StartupConfig c;
  c.installation = prepare_installation_file();
  print_installation_notice(c.installation);
  c.launcher = load_launcher_settings();
  c.db_path = load_db_path(find_db_config());
  c.settings = load_app_settings(find_app_config());
  return c;
}

}  // namespace novatrio::config
