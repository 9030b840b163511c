#pragma once
// Saving the network mode from the settings form, and keeping this server's
// mDNS announcement in step with the mode.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config/config_manager.h"
#include "app/network/network.h"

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

// How this process meets the office network: where its HTTP server listens
// and whether it may announce itself. The launcher sets it for a real start;
// until then nothing is announced, so an application assembled by a test
// stays silent on the network unless the test asks, inside its own namespace.
struct NetworkPresence {
  bool announce = false;
  std::string listen_host;  // server.host
  int listen_port = 0;      // server.port
};
void set_network_presence(const NetworkPresence& presence);
NetworkPresence network_presence();

// What to announce for a server listening at `presence`: its port, this
// program's version, and the address the other computers reach: the
// listening address when it is one IPv4 address of this machine's network,
// else the machine's own address (get_local_ip).
AnnounceOptions announce_options(const NetworkPresence& presence, const std::string& version);

// The mode settings the network pages read and save: the process's
// ConfigManager, or one of this application's own when it was assembled on
// other resources than the process's (tests assemble one per folder).
std::shared_ptr<config::ConfigManager> mode_settings();

// POST /settings/network/save: the mode saved as save_network_mode does,
// then the announcement follows it (follow_saved_mode). Serialised with
// follow_saved_mode, so that two saves at once cannot leave the
// announcement out of step with the mode saved last.
NetworkSaveResult save_and_follow_network_mode(const NetworkModeForm& form, config::ConfigManager& manager,
                                               const std::string& version, NetworkLog log = config::default_network_log);

// When the presence allows announcing: announces this server while `config`
// is in server mode, stops otherwise. The start-up action and the save use it.
void follow_saved_mode(const config::NovatrioConfig& config, const std::string& version,
                       NetworkLog log = config::default_network_log);

}  // namespace novatrio
