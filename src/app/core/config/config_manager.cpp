#include "app/core/config/config_manager.h"

#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <system_error>

#include "app/core/config/error.h"
#include "app/core/config/locations.h"
#include "app/core/config/yaml_io.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

YAML::Node to_node(const ConfigValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return detail::bool_node(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return detail::int_node(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return detail::text_node(*s);
  if (const auto* m = std::get_if<PathMap>(&v)) {
    YAML::Node map(YAML::NodeType::Map);
    for (const auto& [k, val] : *m) map[k] = detail::text_node(val);
    return map;
  }
  return detail::null_node();
}

}  // namespace

ConfigManager::ConfigManager() : ConfigManager(installation_config_file()) {}

ConfigManager::ConfigManager(fs::path file) : file_(std::move(file)) {}

NovatrioConfig ConfigManager::load() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

NovatrioConfig ConfigManager::load_locked() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) {
    throw ConfigError("File di configurazione non trovato: " + file_.string());
  }
  YAML::Node root;
  try {
    root = YAML::Load(detail::read_file(file_));
  } catch (const YAML::ParserException& e) {
    throw ConfigError(std::string("Errore parsing YAML: ") + e.what());
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Errore caricamento configurazione: ") + e.what());
  }
  try {
    NovatrioConfig c = NovatrioConfig::from_yaml(root);
    cached_ = c;
    return c;
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Errore caricamento configurazione: ") + e.what());
  }
}

void ConfigManager::save(const NovatrioConfig& config) {
  std::lock_guard lock(mutex_);
  save_locked(config);
}

void ConfigManager::save_locked(const NovatrioConfig& config) {
  try {
    detail::Entries entries;
    std::error_code ec;
    if (fs::exists(file_, ec)) {
      // The other sections must survive, so a file that cannot be parsed
      // is not overwritten.
      const YAML::Node root = YAML::Load(detail::read_file(file_));
      const std::set<std::string_view> mode_keys(kModeFields.begin(), kModeFields.end());
      for (auto& [k, v] : detail::mapping_entries(root)) {
        if (!(k.IsScalar() && mode_keys.count(k.Scalar()))) entries.emplace_back(k, v);
      }
    }
    for (const auto& [name, value] : config.fields()) {
      entries.emplace_back(YAML::Node(name), to_node(value));
    }
    detail::write_file_atomic(file_, detail::emit(entries, /*sort_keys=*/true));
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Errore salvataggio configurazione: ") + e.what());
  }
  cached_ = config;
}

NovatrioConfig ConfigManager::get() {
  std::lock_guard lock(mutex_);
  if (cached_) return *cached_;
  return load_locked();
}

NovatrioConfig ConfigManager::reload() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

NovatrioConfig ConfigManager::update(const ConfigChanges& changes) {
  std::lock_guard lock(mutex_);
  const NovatrioConfig current = cached_ ? *cached_ : load_locked();
  NovatrioConfig next = current.with_changes(changes);
  save_locked(next);
  return next;
}

ConfigManager& config_manager() {
  static ConfigManager instance;
  return instance;
}

NovatrioConfig get_config() { return config_manager().get(); }
NovatrioConfig reload_config() { return config_manager().reload(); }
NovatrioConfig update_config(const ConfigChanges& changes) {
  return config_manager().update(changes);
}

}  // namespace novatrio::config
