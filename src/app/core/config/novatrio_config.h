#pragma once
// The operating-mode settings: standalone, server or client, and where the
// server is reached.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace YAML {
class Node;
}

namespace novatrio::config {

using PathMap = std::map<std::string, std::string>;

// One field value in a change set.
using ConfigValue = std::variant<std::nullptr_t, bool, std::int64_t, std::string, PathMap>;
// Field name -> new value. Names that are not fields are ignored.
using ConfigChanges = std::map<std::string, ConfigValue, std::less<>>;

// The seven fields, in their order; they are also the file's top-level keys.
inline constexpr std::array<std::string_view, 7> kModeFields = {
    "version", "mode", "server_url", "server_port", "server_host", "use_https", "paths"};

class NovatrioConfig {
public:
  // Every field at its default; the default paths lie in install_dir().
  NovatrioConfig();

  // From a file's top-level mapping; unknown keys are ignored, missing ones
  // keep their defaults. Throws ConfigError (empty document, not a mapping,
  // a rejected value).
  static NovatrioConfig from_yaml(const YAML::Node& root);
  // The defaults with `changes` applied.
  static NovatrioConfig from_changes(const ConfigChanges& changes);
  // A copy of this with `changes` applied; this one is untouched on error.
  NovatrioConfig with_changes(const ConfigChanges& changes) const;
  // The seven fields as a change set (nullptr for an absent url or paths).
  ConfigChanges fields() const;

  const std::string& version() const { return version_; }
  const std::string& mode() const { return mode_; }
  const std::optional<std::string>& server_url() const { return server_url_; }
  int server_port() const { return server_port_; }
  const std::string& server_host() const { return server_host_; }
  bool use_https() const { return use_https_; }
  const std::optional<PathMap>& paths() const { return paths_; }

  // The setters check the field rules and throw ConfigError.
  void set_version(std::string v);
  void set_mode(std::string v);  // "standalone", "server" or "client"
  void set_server_url(std::optional<std::string> v);
  void set_server_port(std::int64_t v);  // 1024..65535
  void set_server_host(std::string v);
  void set_use_https(bool v);
  void set_paths(std::optional<PathMap> v);

  bool is_standalone() const { return mode_ == "standalone"; }
  bool is_server() const { return mode_ == "server"; }
  bool is_client() const { return mode_ == "client"; }

  // The client's configured url as stored, else <scheme>://<host>:<port>
  // with 0.0.0.0 shown as localhost.
  std::string get_server_full_url() const;

  bool operator==(const NovatrioConfig&) const = default;

private:
  void apply(std::string_view field, const ConfigValue& value);

  std::string version_ = "0.20.0";
  std::string mode_ = "standalone";
  std::optional<std::string> server_url_;
  int server_port_ = 8000;
  std::string server_host_ = "0.0.0.0";
  bool use_https_ = false;
  std::optional<PathMap> paths_;
};

}  // namespace novatrio::config
