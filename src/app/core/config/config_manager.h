#pragma once
// Loads and saves the operating-mode settings kept at the top level of app.yaml.
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/core/config/novatrio_config.h"

namespace novatrio::config {

class ConfigManager {
public:
  // The file is the installation's own, <install_dir()>/config/app.yaml:
  // saving writes it, and the resource folder is never written.
  ConfigManager();
  explicit ConfigManager(std::filesystem::path file);

  const std::filesystem::path& path() const { return file_; }

  // Reads the file, caches and returns the result. Throws ConfigError:
  // "File di configurazione non trovato: ...", "Errore parsing YAML: ...",
  // "Errore caricamento configurazione: ...". On error the cache is kept.
  NovatrioConfig load();
  // Replaces the seven mode keys in the file, keeping every other key, then
  // caches. Throws ConfigError "Errore salvataggio configurazione: ...".
  void save(const NovatrioConfig& config);
  // The cached value, loaded on first use.
  NovatrioConfig get();
  // Loads again; the previous value stays cached if that fails.
  NovatrioConfig reload();
  // get(), the changes applied and checked, saved and returned. A rejected
  // value leaves file and cache unchanged.
  NovatrioConfig update(const ConfigChanges& changes);

private:
  NovatrioConfig load_locked();
  void save_locked(const NovatrioConfig& config);

  std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<NovatrioConfig> cached_;
};

// The process's single instance, created on first use.
ConfigManager& config_manager();
NovatrioConfig get_config();
NovatrioConfig reload_config();
NovatrioConfig update_config(const ConfigChanges& changes);

}  // namespace novatrio::config
