#pragma once
// The start-up readers of app.yaml, each with its own search order. Each
// throws ConfigError when start-up has to stop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace novatrio::config {

struct LauncherSettings {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::filesystem::path file;  // the file that was read
};

// The installation's file when it exists, else the embedded one; prints the
// "[DEBUG]" lines of the search to stdout.
LauncherSettings load_launcher_settings();

// The database's search: <install>/config, <resources>/app/config,
// <resources>/config. The installation's own file always comes first: the
// resource folder is shared by every installation run from one program copy.
std::filesystem::path find_db_config();
// The application's search: <install>/config, <resources>/app/config.
std::filesystem::path find_app_config();

// paths.db_path of `file`, resolved against install_dir(); required.
std::filesystem::path load_db_path(const std::filesystem::path& file);

// Empty strings mean "missing from the file"; ensure_security_settings()
// fills them in before they are read at start-up.
struct SecuritySettings {
  std::string session_secret_key;
  std::string initial_admin_email = "admin@novatrio.local";
  std::string initial_admin_password;
  std::string new_user_password;
  std::string stored_password_key;  // exactly 32 ASCII characters
};

// The exchange system's published PEC intake address for e-invoices.
inline constexpr const char* kSdiPecIntakeDefault = "sdi01@pec.fatturapa.it";

struct AppSettings {
  std::string name = "Novatrio";
  std::string version = "0.0.0";
  bool open_browser = true;
  std::string host = "127.0.0.1";  // address opened in the browser
  int port = 8000;
  std::optional<std::string> latest_info_url;  // absent or empty: no upgrade check
  int backup_max_files = 30;
  int backup_max_age_days = 30;
  // database.busy_timeout_ms: how long a write waits for another's to end
  // before the request is refused as busy.
  std::int64_t db_busy_timeout_ms = 5000;
  std::filesystem::path db_path;          // resolved
  std::filesystem::path attachments_dir;  // resolved
  std::filesystem::path work_dir;         // parent of attachments_dir
  SecuritySettings security;
  // contabilita.pec_destinataria_sdi; absent or empty: the published address.
  std::string pec_destinataria_sdi = kSdiPecIntakeDefault;
  // pdf.weasyprint: the converter's path; absent or empty: `weasyprint` on PATH.
  std::optional<std::filesystem::path> weasyprint_path;

  // The web application's title.
  std::string title() const { return name + " (Locale)"; }
  // The address opened in the desktop browser.
  std::string browser_url() const { return "http://" + host + ":" + std::to_string(port); }
};

AppSettings load_app_settings(const std::filesystem::path& file);

}  // namespace novatrio::config
