#pragma once
// The network mode's back end: finding other Novatrio servers on the local
// network by mDNS/DNS-SD, announcing this one while it runs as a server,
// and the machine's own address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config/server_location.h"
#include "platform/net/mdns_browser.h"
#include "platform/net/mdns_responder.h"
#include "platform/web/json.h"

namespace novatrio {

using config::LogLevel;
using config::NetworkLog;

// One server found on the network.
struct DiscoveredServer {
  std::string name;  // instance name up to its first "."; "Unknown" without one
  std::string url;   // http://<ip>:<port>
  std::string ip;    // first IPv4 address
  int port = 0;
  std::optional<std::string> version;   // TXT "version"; null when it has no value; "Unknown" when absent
  std::optional<std::string> hostname;  // TXT "hostname"; null when it has no value; else `name`

  // {"name", "url", "ip", "port", "version", "hostname"}.
  platform::Json to_json() const;
};

// TXT strings as properties in order: "key=value", "key" (no value: nullopt).
// A property whose name or value is not UTF-8, an empty string and one
// with an empty name are left out; a repeated name keeps its first value.
using TxtProperties = std::vector<std::pair<std::string, std::optional<std::string>>>;
TxtProperties decode_txt(const platform::net::mdns::TxtData& txt);

class NovatrioMDNSClient {
 public:
  static constexpr std::string_view SERVICE_TYPE = "_novatrio._tcp.local.";

  using Browse = std::function<void(const platform::net::mdns::Name& type, std::chrono::milliseconds timeout,
                                    const std::function<void(const platform::net::mdns::ServiceInstance&)>& on_service)>;

  // `browse` is platform::net::mdns::browse unless a test puts another here.
  explicit NovatrioMDNSClient(NetworkLog log = config::default_network_log, Browse browse = {});

  // Scans for `timeout_seconds` (clamped to 0..60) and returns the servers
  // found, one per URL; a failed scan is logged and gives an empty list.
  std::vector<DiscoveredServer> discover_servers(double timeout_seconds = 5);
  // Takes one service reported by the scan.
  void add_service(const platform::net::mdns::ServiceInstance& service);
  const std::vector<DiscoveredServer>& servers() const { return servers_; }

 private:
  NetworkLog log_;
  Browse browse_;
  std::vector<DiscoveredServer> servers_;
};

// One scan with its own client; never fails.
std::vector<DiscoveredServer> discover_novatrio_servers(double timeout_seconds = 5, NetworkLog log = config::default_network_log);

// The reply of GET /settings/network/discover: {"success": true, "servers",
// "count"} or {"success": false, "servers": [], "error"}.
platform::Json network_discover_reply(double timeout_seconds = 5, NetworkLog log = config::default_network_log);

// --- The machine's own address ----------------------------------------------

inline constexpr const char* kLocalIpUnavailable = "Non disponibile";

// The address this machine uses towards `probe` (an IPv4 literal; nothing
// is sent to it: the UDP socket is only connected), or "Non disponibile".
std::string get_local_ip(const std::string& probe);
// Towards network.local_ip_probe of app.yaml.
std::string get_local_ip();

// --- Announcing this server ------------------------------------------------

// This computer's name up to its first ".", as an mDNS instance label.
std::string computer_name();

struct AnnounceOptions {
  int port = 8000;
  std::string version;
  std::string address;        // dotted IPv4; empty: get_local_ip()
  std::string computer_name;  // empty: computer_name()
};

// Answers mDNS queries for _novatrio._tcp.local. with this server while
// running (the network mode "server"): instance and TXT hostname the computer
// name, TXT version, the port and the IPv4 address. Another server with the
// same name makes this one "<name> (2)" (logged); the machine's own address
// is looked at again when the network changes. Thread-safe.
class NovatrioAnnouncer {
 public:
  explicit NovatrioAnnouncer(NetworkLog log = config::default_network_log);

  // Starts, or restarts with new options. Throws std::runtime_error with an
  // Italian message when the options cannot be announced or the mDNS port
  // cannot be opened.
  void start(const AnnounceOptions& options);
  // Says goodbye to the network; nothing when not running.
  void stop();
  bool running() const { return responder_.running(); }

 private:
  NetworkLog log_;
  platform::net::mdns::Responder responder_;
};

// The process's announcer.
NovatrioAnnouncer& server_announcer();

}  // namespace novatrio
