#include "app/network_settings.h"

#include <stdexcept>

namespace novatrio {

NetworkSaveResult save_network_mode(const NetworkModeForm& form, config::ConfigManager& manager, NetworkLog log) {
  if (!log) log = config::default_network_log;
  if (form.mode != "standalone" && form.mode != "server" && form.mode != "client")
    return {400, "Modalità '" + form.mode + "' non valida"};
  if (form.mode == "client" && (!form.server_url || form.server_url->empty()))
    return {400, "URL server obbligatorio in modalità client"};

  config::ConfigChanges changes{{"mode", form.mode}};
  if (form.mode == "server") {
    changes["server_port"] = form.server_port;
    changes["server_host"] = form.server_host;
  } else if (form.mode == "client") {
    changes["server_url"] = *form.server_url;
  }
  try {
    manager.update(changes);
  } catch (const std::exception& e) {
    const std::string message = std::string("Errore salvataggio configurazione: ") + e.what();
    log(LogLevel::error, message);
    return {500, message};
  }
  log(LogLevel::info, "Configurazione rete aggiornata: mode=" + form.mode);
  return {};
}

NetworkSaveResult save_network_mode(const NetworkModeForm& form) {
  return save_network_mode(form, config::config_manager());
}

void follow_network_mode(const config::NovatrioConfig& config, const AnnounceOptions& options, NovatrioAnnouncer& announcer,
                         NetworkLog log) {
  if (!config.is_server()) {
    announcer.stop();
    return;
  }
  try {
    announcer.start(options);
  } catch (const std::exception& e) {
    if (log) log(LogLevel::warning, e.what());
  }
}

}  // namespace novatrio
