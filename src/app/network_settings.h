#pragma once
// Saving the network mode from the settings form, and keeping this server's
// mDNS announcement in step with the mode.
#include <cstdint>
#include <optional>
#include <string>

#include "app/config/config_manager.h"
#include "app/network.h"

namespace novatrio {

// The form's fields once converted (an empty field counts as not sent).
struct NetworkModeForm {
  std::string mode;
  std::int64_t server_port = 8000;
  std::string server_host = "0.0.0.0";
  std::optional<std::string> server_url;
};

// The outcome of POST /settings/network/save: status 303 on success, else
// 400 or 500 with the detail to answer.
struct NetworkSaveResult {
  int status = 303;
  std::string detail;
  bool ok() const { return status == 303; }
};

// Applies the mode (in server mode also port and host, in client mode also
// the url; other fields keep their stored values) through `manager`.
NetworkSaveResult save_network_mode(const NetworkModeForm& form, config::ConfigManager& manager,
                                    NetworkLog log = config::default_network_log);
NetworkSaveResult save_network_mode(const NetworkModeForm& form);

// Announces this server while `config` is in server mode, stops otherwise.
// Failures to announce are logged, never thrown: the mode is saved anyway.
void follow_network_mode(const config::NovatrioConfig& config, const AnnounceOptions& options,
                         NovatrioAnnouncer& announcer = server_announcer(), NetworkLog log = config::default_network_log);

}  // namespace novatrio
