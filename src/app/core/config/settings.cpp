#include "app/core/config/settings.h"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "app/core/config/error.h"
#include "app/core/config/locations.h"
#include "app/core/config/yaml_io.h"
#include "platform/util/log.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

void debug(const std::string& line) { platform::util::log_line(platform::util::LogLevel::debug, line); }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads one section of the file; values that are present but of the wrong
// kind stop start-up with the key and the file named.
class Section {
public:
  Section(const YAML::Node& root, const std::string& name, const fs::path& file)
      : name_(name), file_(file) {
    node_ = detail::find(root, name);
    if (node_.IsDefined() && !node_.IsNull() && !node_.IsMap()) {
      throw ConfigError("La sezione '" + name + "' di " + file.string() + " non è una mappa");
    }
  }

  YAML::Node raw(const std::string& key) const {
    YAML::Node n = detail::find(node_, key);
    return (n.IsDefined() && !n.IsNull()) ? n : YAML::Node(YAML::NodeType::Undefined);
  }

  std::optional<std::string> text(const std::string& key) const {
    const YAML::Node n = raw(key);
    if (!n.IsDefined()) return std::nullopt;
    if (!n.IsScalar()) invalid(key, "un testo");
    return n.Scalar();
  }

  std::string text(const std::string& key, const std::string& fallback) const {
    return text(key).value_or(fallback);
  }

  std::int64_t integer(const std::string& key, std::int64_t fallback, std::int64_t min,
                       std::int64_t max) const {
    const YAML::Node n = raw(key);
    if (!n.IsDefined()) return fallback;
    const auto v = detail::integer_of(n);
    if (!v) invalid(key, "un numero intero");
    if (*v < min || *v > max) {
      invalid(key, "un numero tra " + std::to_string(min) + " e " + std::to_string(max));
    }
    return *v;
  }

  bool flag(const std::string& key, bool fallback) const {
    const YAML::Node n = raw(key);
    if (!n.IsDefined()) return fallback;
    const auto v = detail::bool_of(n);
    if (!v) invalid(key, "true o false");
    return *v;
  }

  fs::path required_path(const std::string& key) const {
    const auto v = text(key);
    if (!v || v->empty()) {
      throw ConfigError("Manca " + name_ + "." + key + " in " + file_.string());
    }
    return resolve_install_path(*v);
  }

  [[noreturn]] void invalid(const std::string& key, const std::string& expected) const {
    throw ConfigError("Valore non valido per " + name_ + "." + key + " in " + file_.string() +
                      ": atteso " + expected);
  }

private:
  YAML::Node node_;
  std::string name_;
  fs::path file_;
};

constexpr std::int64_t kMaxPort = 65535;
constexpr std::int64_t kMaxCount = 1'000'000;

}  // namespace

LauncherSettings load_launcher_settings() {
  const fs::path production = installation_config_file();
  debug("[DEBUG] Checking production config: " + production.string());
  LauncherSettings s;
  if (file_exists(production)) {
    debug("[DEBUG] Found! Using: " + production.string());
    s.file = production;
  } else {
    debug("[DEBUG] Production config not found, using embedded");
    s.file = resource_dir() / "config" / "app.yaml";
  }
  debug("[DEBUG] Loading config from: " + s.file.string());
  const YAML::Node root = detail::load_mapping_file(s.file);
  const Section server(root, "server", s.file);
  s.host = server.text("host", "127.0.0.1");
  s.port = static_cast<int>(server.integer("port", 8000, 0, kMaxPort));
  debug("[DEBUG] Config loaded - HOST: " + s.host + ", PORT: " + std::to_string(s.port));
  return s;
}

fs::path find_db_config() {
  const fs::path res = resource_dir();
  return first_existing({installation_config_file(), res / "app" / "config" / "app.yaml", res / "config" / "app.yaml"});
}

fs::path find_app_config() {
  return first_existing({installation_config_file(), resource_dir() / "app" / "config" / "app.yaml"});
}

fs::path load_db_path(const fs::path& file) {
  const YAML::Node root = detail::load_mapping_file(file);
  return Section(root, "paths", file).required_path("db_path");
}

AppSettings load_app_settings(const fs::path& file) {
  const YAML::Node root = detail::load_mapping_file(file);
  AppSettings s;

  const Section app(root, "app", file);
  s.name = app.text("name", s.name);
  s.version = app.text("version", s.version);
  s.open_browser = app.flag("open_browser", s.open_browser);
  s.host = app.text("host", s.host);
  s.port = static_cast<int>(app.integer("port", s.port, 0, kMaxPort));

  const Section updates(root, "updates", file);
  if (auto url = updates.text("latest_info_url"); url && !url->empty()) s.latest_info_url = url;

  const Section backup(root, "backup", file);
  s.backup_max_files = static_cast<int>(backup.integer("max_files", 30, 0, kMaxCount));
  s.backup_max_age_days = static_cast<int>(backup.integer("max_age_days", 30, 0, kMaxCount));

  const Section database(root, "database", file);
  s.db_busy_timeout_ms = database.integer("busy_timeout_ms", s.db_busy_timeout_ms, 50, 600'000);

  const Section contabilita(root, "contabilita", file);
  if (auto pec = contabilita.text("pec_destinataria_sdi"); pec && !pec->empty()) s.pec_destinataria_sdi = *pec;

  const Section pdf(root, "pdf", file);
  if (auto w = pdf.text("weasyprint"); w && !w->empty()) s.weasyprint_path = std::filesystem::path(*w);

  const Section paths(root, "paths", file);
  s.db_path = paths.required_path("db_path");
  s.attachments_dir = paths.required_path("attachments_dir");
  s.work_dir = s.attachments_dir.parent_path();

  const Section sec(root, "security", file);
  SecuritySettings& k = s.security;
  k.session_secret_key = sec.text("session_secret_key", "");
  k.initial_admin_email = sec.text("initial_admin_email", "");
  if (k.initial_admin_email.empty()) k.initial_admin_email = "admin@novatrio.local";
  k.initial_admin_password = sec.text("initial_admin_password", "");
  k.new_user_password = sec.text("new_user_password", "");
  k.stored_password_key = sec.text("stored_password_key", "");
  if (!k.session_secret_key.empty() && k.session_secret_key.size() < 32) {
    sec.invalid("session_secret_key", "un testo di almeno 32 caratteri");
  }
  if (!k.stored_password_key.empty()) {
    bool ascii = k.stored_password_key.size() == 32;
    for (char c : k.stored_password_key) ascii = ascii && c >= 0x20 && c < 0x7f;
    if (!ascii) sec.invalid("stored_password_key", "un testo di 32 caratteri ASCII");
  }
  return s;
}

}  // namespace novatrio::config
