/*
 * Turns YAML nodes and change sets into a checked settings object. Both routes end in apply(),
 * which converts the variant to the field's type and hands it to the setter, where the rules on
 * mode and port stand. File scalars arrive there as plain text, so the text forms accepted from
 * posted forms serve the file too. The work is done on a fresh or copied object, returned only
 * once every field has passed, so a throw leaves the caller's object as it was.
 */
#include "app/core/config/novatrio_config.h"

#include <yaml-cpp/yaml.h>

#include "app/core/config/error.h"
#include "app/core/config/locations.h"
#include "app/core/config/yaml_io.h"

namespace novatrio::config {

namespace {

[[noreturn]] void bad_type(std::string_view field, const char* expected) {
  throw ConfigError("Valore non valido per '" + std::string(field) + "': atteso " + expected);
}

[[noreturn]] void bad_port(const std::string& shown) {
  throw ConfigError("Porta " + shown + " non valida: usa un valore tra 1024 e 65535");
}

const std::string& text_of(std::string_view field, const ConfigValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  bad_type(field, "un testo");
}

std::optional<std::string> optional_text_of(std::string_view field, const ConfigValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  return text_of(field, v);
}

// Form posts carry numbers and flags as text, so text forms are taken too.
std::int64_t port_of(const ConfigValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto i = detail::parse_integer(*s)) return *i;
    // Quoted, to tell text that is no number from a number out of range, which set_server_port()
    // shows bare.
    bad_port("'" + *s + "'");
  }
  bad_type("server_port", "un numero intero");
}

bool flag_of(std::string_view field, const ConfigValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  // Of the numbers only 0 and 1 are flags; a 2 falls through to the type error.
  if (const auto* i = std::get_if<std::int64_t>(&v); i && (*i == 0 || *i == 1)) return *i == 1;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto b = detail::parse_bool(*s)) return *b;
  }
  bad_type(field, "un valore booleano");
}

std::optional<PathMap> paths_of(const ConfigValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* m = std::get_if<PathMap>(&v)) return *m;
  bad_type("paths", "una mappa di percorsi");
}

// A file value in change-set form; the field rules are then applied by apply().
ConfigValue value_from_yaml(std::string_view field, const YAML::Node& n) {
  // A key written without a value clears server_url or paths and is rejected for the other fields.
  // A key that is absent never gets here and keeps its default.
  if (n.IsNull()) return nullptr;
  if (field == "paths") {
    if (!n.IsMap()) bad_type(field, "una mappa di percorsi");
    PathMap m;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) bad_type(field, "una mappa di percorsi");
      m[kv.first.Scalar()] = kv.second.Scalar();
    }
    return m;
  }
  if (!n.IsScalar()) bad_type(field, "un valore semplice");
  return n.Scalar();
}

}  // namespace

// The paths are worked out at each construction because install_dir() follows the environment.
NovatrioConfig::NovatrioConfig()
    : paths_(PathMap{{"db_path", (install_dir() / "novatrio.db").string()},
                     {"attachments_dir", (install_dir() / "allegati").string()}}) {}

NovatrioConfig NovatrioConfig::from_yaml(const YAML::Node& root) {
  if (!root.IsDefined() || root.IsNull()) throw ConfigError("il file di configurazione è vuoto");
  if (!root.IsMap()) throw ConfigError("il contenuto non è una mappa YAML");
  NovatrioConfig c;
  for (std::string_view field : kModeFields) {
    const YAML::Node n = detail::find(root, field);
    if (n.IsDefined()) c.apply(field, value_from_yaml(field, n));
  }
  return c;
}

NovatrioConfig NovatrioConfig::from_changes(const ConfigChanges& changes) {
  return NovatrioConfig().with_changes(changes);
}

NovatrioConfig NovatrioConfig::with_changes(const ConfigChanges& changes) const {
  NovatrioConfig c = *this;
  // Walking the fields rather than the changes skips unknown names and fixes the order of checks:
  // with a bad mode and a bad port, the mode is reported.
  for (std::string_view field : kModeFields) {
    if (auto it = changes.find(field); it != changes.end()) c.apply(field, it->second);
  }
  return c;
}

// A name without a branch is ignored silently, so a field added to kModeFields needs a branch here
// and a line in fields().
void NovatrioConfig::apply(std::string_view field, const ConfigValue& v) {
  if (field == "version") {
    set_version(text_of(field, v));
  } else if (field == "mode") {
    set_mode(text_of(field, v));
  } else if (field == "server_url") {
    set_server_url(optional_text_of(field, v));
  } else if (field == "server_port") {
    set_server_port(port_of(v));
  } else if (field == "server_host") {
    set_server_host(text_of(field, v));
  } else if (field == "use_https") {
    set_use_https(flag_of(field, v));
  } else if (field == "paths") {
    // The map is replaced whole: a file naming only db_path leaves no attachments_dir entry, not
    // the default one.
    set_paths(paths_of(v));
  }
}

ConfigChanges NovatrioConfig::fields() const {
  ConfigChanges f;
  f["version"] = version_;
  f["mode"] = mode_;
  // Both arms are wrapped because the conditional operator needs one common type.
  f["server_url"] = server_url_ ? ConfigValue(*server_url_) : ConfigValue(nullptr);
  f["server_port"] = static_cast<std::int64_t>(server_port_);
  f["server_host"] = server_host_;
  f["use_https"] = use_https_;
  f["paths"] = paths_ ? ConfigValue(*paths_) : ConfigValue(nullptr);
  return f;
}

void NovatrioConfig::set_version(std::string v) { version_ = std::move(v); }

void NovatrioConfig::set_mode(std::string v) {
  if (v != "standalone" && v != "server" && v != "client") {
    throw ConfigError("Modalità '" + v + "' non valida. Usa: standalone, server, client");
  }
  mode_ = std::move(v);
}

void NovatrioConfig::set_server_url(std::optional<std::string> v) { server_url_ = std::move(v); }

void NovatrioConfig::set_server_port(std::int64_t v) {
  // Checked at full width before narrowing: 4294975296 would otherwise turn into 8000 in a 32-bit
  // int.
  if (v < 1024 || v > 65535) bad_port(std::to_string(v));
  server_port_ = static_cast<int>(v);
}

void NovatrioConfig::set_server_host(std::string v) { server_host_ = std::move(v); }

void NovatrioConfig::set_use_https(bool v) { use_https_ = v; }

void NovatrioConfig::set_paths(std::optional<PathMap> v) { paths_ = std::move(v); }

std::string NovatrioConfig::get_server_full_url() const {
  if (is_client() && server_url_ && !server_url_->empty()) return *server_url_;
  const std::string host = server_host_ == "0.0.0.0" ? "localhost" : server_host_;
  return std::string(use_https_ ? "https" : "http") + "://" + host + ":" +
         std::to_string(server_port_);
}

}  // namespace novatrio::config
