/*
 * Saves the network mode chosen in the form and makes the mDNS announcement follow it. A save is
 * validated, written through the ConfigManager and then, if it succeeded, handed to follow_locked,
 * which compares the stored mode with the process's NetworkPresence and starts or stops the
 * announcer. mode_mutex is held across the save and the follow-up; presence_mutex guards just the
 * copying of the presence and is taken inside it, so the reverse order must not be introduced.
 */
#include "app/network/network_settings.h"

#include <arpa/inet.h>

#include <mutex>
#include <stdexcept>

namespace novatrio {

namespace {

constexpr std::size_t kMaxServerUrl = 2048;
constexpr std::size_t kMaxServerHost = 253;

// No blank, no control character: the value goes into app.yaml and, for the
// url, into the connection test's request line.
bool plain_text(const std::string& s) {
  // Unsigned, so bytes above 127 of accented letters are accepted rather than read as negative
  // values.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The one lock of the mode and its announcement.
std::mutex& mode_mutex() {
  static std::mutex m;
  return m;
}

std::mutex presence_mutex;
NetworkPresence presence_value;

// A dotted IPv4 address, or nothing.
std::optional<in_addr> ipv4_of(const std::string& text) {
  in_addr a{};
  // inet_pton returns 0 for anything but four decimal parts, so host names, IPv6 addresses and an
  // empty text give nothing.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

bool is_loopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// The caller holds mode_mutex. When announcing is not allowed it returns before reaching the
// announcer, which is then neither started nor stopped.
void follow_locked(const config::NovatrioConfig& config, const std::string& version, const NetworkLog& log) {
  const NetworkPresence presence = network_presence();
  if (!presence.announce) return;
  if (config.is_server()) {
    if (auto a = ipv4_of(presence.listen_host); a && is_loopback(*a))
      log(LogLevel::warning, "⚠️  Il server ascolta solo su " + presence.listen_host +
                                 ": gli altri computer non potranno raggiungerlo (server.host in app.yaml)");
  }
  follow_network_mode(config, announce_options(presence, version), server_announcer(), log);
}

}  // namespace

// The checks come before the manager is touched, so a refused form changes nothing. The client
// check for a missing url must stay ahead of the one that dereferences it.
NetworkSaveResult save_network_mode(const NetworkModeForm& form, config::ConfigManager& manager, NetworkLog log) {
  if (!log) log = config::default_network_log;
  if (form.mode != "standalone" && form.mode != "server" && form.mode != "client")
    return {400, "Modalità '" + form.mode + "' non valida"};
  if (form.mode == "client" && (!form.server_url || form.server_url->empty()))
    return {400, "URL server obbligatorio in modalità client"};
  if (form.mode == "client" && (form.server_url->size() > kMaxServerUrl || !plain_text(*form.server_url)))
    return {400, "URL server non valido: al massimo 2048 caratteri, senza spazi né caratteri di controllo"};
  if (form.mode == "server" && (form.server_host.size() > kMaxServerHost || !plain_text(form.server_host)))
    return {400, "Host server non valido: al massimo 253 caratteri, senza spazi né caratteri di controllo"};

  // Holds just the chosen mode's own fields: a url sent along with mode "server" is neither
  // checked nor stored.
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

// Saves without touching the announcement.
NetworkSaveResult save_network_mode(const NetworkModeForm& form) {
  return save_network_mode(form, config::config_manager());
}

void follow_network_mode(const config::NovatrioConfig& config, const AnnounceOptions& options, NovatrioAnnouncer& announcer,
                         NetworkLog log) {
  if (!config.is_server()) {
    announcer.stop();
    return;
  }
  // start() throws when it cannot announce; by then the mode may already be saved, so this becomes
  // a warning. `log` may be empty here, hence the test.
  try {
    announcer.start(options);
  } catch (const std::exception& e) {
    if (log) log(LogLevel::warning, e.what());
  }
}

void set_network_presence(const NetworkPresence& presence) {
  std::lock_guard lock(presence_mutex);
  presence_value = presence;
}

// Returns a copy, so the caller reads a consistent host and port without holding the lock.
NetworkPresence network_presence() {
  std::lock_guard lock(presence_mutex);
  return presence_value;
}

AnnounceOptions announce_options(const NetworkPresence& presence, const std::string& version) {
  AnnounceOptions o;
  o.port = presence.listen_port;
  o.version = version;
  // 0.0.0.0 and loopback say nothing of the address others use: empty
  // lets the announcer take the machine's own.
  if (auto a = ipv4_of(presence.listen_host); a && a->s_addr != htonl(INADDR_ANY) && !is_loopback(*a))
    o.address = presence.listen_host;
  return o;
}

std::shared_ptr<config::ConfigManager> mode_settings() {
  // Built first to learn which path this application's settings resolve to; dropped again when the
  // process's manager has the same one.
  auto own = std::make_shared<config::ConfigManager>();
  config::ConfigManager& process = config::config_manager();
  // The process's instance lives as long as the process: nothing to delete.
  if (process.path() == own->path()) return {&process, [](config::ConfigManager*) {}};
  return own;
}

NetworkSaveResult save_and_follow_network_mode(const NetworkModeForm& form, config::ConfigManager& manager,
                                               const std::string& version, NetworkLog log) {
  if (!log) log = config::default_network_log;
  std::lock_guard lock(mode_mutex());
  // The unlocked helpers are used under this lock: calling follow_saved_mode here would lock the
  // same non-recursive mutex twice.
  NetworkSaveResult r = save_network_mode(form, manager, log);
  // After a failed save the announcement stays as it was. On success the configuration is read
  // back from the manager, not from the form.
  if (r.ok()) follow_locked(manager.get(), version, log);
  return r;
}

void follow_saved_mode(const config::NovatrioConfig& config, const std::string& version, NetworkLog log) {
  if (!log) log = config::default_network_log;
  std::lock_guard lock(mode_mutex());
  follow_locked(config, version, log);
}

}  // namespace novatrio
