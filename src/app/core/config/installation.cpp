#include "app/core/config/installation.h"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "app/core/config/error.h"
#include "app/core/config/locations.h"
#include "app/core/config/settings.h"
#include "app/core/config/yaml_io.h"
#include "platform/util/log.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

// Anything at the name counts, a dangling link too: it is read (and fails
// with the read error), never replaced.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

struct Template {
  std::string text;
  bool had_security = false;
};

// The default's text; a security section found there (an older version
// wrote its secrets into the program folder) is dropped, since every
// installation made from that folder would share it.
Template template_text(const fs::path& source) {
  Template t;
  t.text = detail::read_config_text(source);
  const YAML::Node root = detail::parse_mapping(t.text, source);
  detail::Entries kept;
  for (const auto& [k, v] : detail::mapping_entries(root)) {
    if (k.IsScalar() && k.Scalar() == "security") {
      t.had_security = true;
    } else {
      kept.emplace_back(k, v);
    }
  }
  if (t.had_security) t.text = kept.empty() ? "" : detail::emit(kept, /*sort_keys=*/false);
  return t;
}

// The database an installation's file names (the default place when the
// file is missing or names none).
fs::path database_of(const fs::path& file) {
  if (present(file)) {
    try {
      return load_db_path(file);
    } catch (const ConfigError&) {
    }
  }
  return install_dir() / "novatrio.db";
}

// An installation whose database already holds data keeps its secrets:
// new ones would leave the stored passwords unreadable and the
// administrator's password in the file untrue, without a word. Start-up
// stops instead, naming the file.
void refuse_new_secrets(const fs::path& file, const GeneratedSecurity& would_make) {
  std::string secrets;
  for (const auto& k : would_make.keys)
    if (is_secret_key(k)) secrets += (secrets.empty() ? "security." : ", security.") + k;
  if (secrets.empty()) return;
  const fs::path db = database_of(file);
  std::error_code ec;
  const bool has_data = fs::is_regular_file(db, ec) && fs::file_size(db, ec) > 0 && !ec;
  if (!has_data) return;
  const std::string what = present(file) ? "In " + file.string() + " mancano le chiavi di sicurezza " + secrets
                                         : "Manca la configurazione dell'installazione " + file.string();
  throw ConfigError(what + ", ma il database " + db.string() +
                    " contiene già dati: Novatrio non genera nuove chiavi per un'installazione esistente (le password "
                    "salvate non sarebbero più leggibili). Rimetti il file com'era (ogni backup contiene "
                    "config/app.yaml), oppure sposta altrove il database per cominciare da capo. Avvio interrotto.");
}

}  // namespace

InstallationFile prepare_installation_file() {
  InstallationFile result;
  result.file = installation_config_file();
  if (!present(result.file)) {
    // The default's places; when none exists, the message names the installation's own first.
    std::vector<fs::path> tried{result.file};
    for (const auto& p : embedded_config_files()) tried.push_back(p);
    const fs::path source = first_existing(tried);
    const Template t = template_text(source);
    SecuredText filled = fill_security(t.text, result.file);
    refuse_new_secrets(result.file, filled.generated);
    bool created = false;
    try {
      created = detail::create_file_exclusive(result.file, filled.text, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::exception& e) {
      throw ConfigError("Impossibile creare la configurazione dell'installazione " + result.file.string() + ": " +
                        e.what());
    }
    if (created) {
      result.created_from = source;
      result.left_security_behind = t.had_security;
      result.security = std::move(filled.generated);
      return result;
    }
    // Another start made it meanwhile: use theirs.
  }
  refuse_new_secrets(result.file, fill_security(detail::read_config_text(result.file), result.file).generated);
  result.security = ensure_security_settings(result.file);
  return result;
}

void print_installation_notice(const InstallationFile& installation) {
  if (installation.created_from) {
    platform::util::log_debug("Configurazione dell'installazione creata: " + installation.file.string() +
                              " (dal modello " + installation.created_from->string() + ")");
  }
  if (installation.left_security_behind) {
    platform::util::log_debug("Sezione security di " + installation.created_from->string() +
                              " non copiata: questa installazione ha valori propri");
  }
  print_security_notice(installation.security);
}

}  // namespace novatrio::config
