#pragma once
// The shared server-location file: a server writes its address into a
// folder the office shares, clients read it from there. Also the network
// settings of app.yaml and the log the network features write to.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace novatrio::config {

// --- Process log of the network features ---------------------------------

enum class LogLevel { info, warning, error };
// Tests put a recorder here.
using NetworkLog = std::function<void(LogLevel, const std::string&)>;
// The process log, one line each: "[INFO] ...", "[WARNING] ...", "[ERROR] ...";
// control characters (which may come from the network) are shown as '?'.
void default_network_log(LogLevel level, const std::string& text);

// --- Settings --------------------------------------------------------------

inline constexpr const char* kDefaultLocalIpProbe = "8.8.8.8";

// The `network` section of app.yaml.
struct NetworkSettings {
  // network.shared_paths: where the server-location file is looked for, in
  // order; relative paths are taken from the installation folder.
  std::vector<std::filesystem::path> shared_paths;
  // network.local_ip_probe: the public IPv4 address whose route tells the
  // machine's own address (nothing is sent to it).
  std::string local_ip_probe = kDefaultLocalIpProbe;
};

// <install_dir>/shared/server_location.json
std::filesystem::path default_shared_location();

// Throws ConfigError when the file cannot be read or the section is not
// what it should be. Missing keys take their defaults.
NetworkSettings load_network_settings(const std::filesystem::path& file);
// From the application's app.yaml; the defaults when there is none or it
// cannot be read.
NetworkSettings load_network_settings();

// --- The record and its file ----------------------------------------------

inline constexpr const char* kDefaultServerVersion = "0.20.0";

using Json = nlohmann::ordered_json;

// {"server_url", "hostname", "version", "updated_at", "ip"}: updated_at is the
// local time with microseconds; ip the text after "//" up to the next ":",
// null without "://".
Json server_location_record(const std::string& server_url, const std::string& hostname, const std::string& version,
                            const std::string& updated_at);
// The file's text: two-space indentation, non-ASCII as \u escapes.
std::string server_location_text(const Json& record);

// The candidate files, tried in order. Thread-safe.
class ServerLocationStore {
 public:
  explicit ServerLocationStore(std::vector<std::filesystem::path> candidates, NetworkLog log = default_network_log);

  // SHARED_CONFIG_PATHS.
  std::vector<std::filesystem::path> candidates() const;
  // Puts the path in front unless it is already in the list.
  void add_shared_config_path(const std::filesystem::path& path);

  // Writes the first candidate that can be written; true when one was.
  bool write_server_location(const std::string& server_url, const std::string& hostname,
                             const std::string& version = kDefaultServerVersion);
  // The server_url of the first readable file that has a non-empty one.
  std::optional<std::string> read_server_location();
  // The whole content of the first candidate that exists and reads as JSON.
  std::optional<Json> get_server_info();
  // Removes the file at every candidate; true when any was removed.
  bool clear_server_location();

 private:
  std::optional<Json> read_json(const std::filesystem::path& file, bool warn_corrupt);

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> candidates_;
  NetworkLog log_;
};

// The process's store over network.shared_paths, made on first use.
ServerLocationStore& server_location_store();
void add_shared_config_path(const std::filesystem::path& path);
bool write_server_location(const std::string& server_url, const std::string& hostname,
                           const std::string& version = kDefaultServerVersion);
std::optional<std::string> read_server_location();
std::optional<Json> get_server_info();
bool clear_server_location();

}  // namespace novatrio::config
