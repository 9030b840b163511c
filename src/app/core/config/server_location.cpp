/*
 * Publishes the server's address as a small JSON file at one of several candidate paths and reads
 * it back. The store tries its candidates in order: writing stops at the first path that takes the
 * file, reading at the first that yields a usable address, while clearing visits them all. The
 * mutex guards just the candidate list; each operation works on a copy, so slow file access
 * happens with the lock released. The free functions at the end share one store, built on first
 * use from the configuration's network section.
 */
#include "app/core/config/server_location.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "app/core/config/error.h"
#include "app/core/config/locations.h"
#include "app/core/config/settings.h"
#include "app/core/config/yaml_io.h"
#include "platform/util/log.h"
#include "platform/util/time.h"
#include "platform/web/json_reader.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

// A location file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxLocationFile = 64 * 1024;

bool is_ipv4_literal(const std::string& s) {
  in_addr a{};
  // inet_pton() returns 1 only for a complete dotted address; a host name or a short form such as
  // 10.1 gives 0.
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

[[noreturn]] void invalid(const fs::path& file, const std::string& key, const std::string& expected) {
  throw ConfigError("Valore non valido per network." + key + " in " + file.string() + ": atteso " + expected);
}

std::vector<fs::path> read_paths(const YAML::Node& node, const fs::path& file) {
  std::vector<fs::path> out;
  auto take = [&](const YAML::Node& n) {
    if (!n.IsScalar() || n.Scalar().empty()) invalid(file, "shared_paths", "un elenco di percorsi");
    out.push_back(resolve_install_path(n.Scalar()));
  };
  if (node.IsScalar()) {
    take(node);
  } else if (node.IsSequence()) {
    // An empty list is accepted and yields no paths at all; the default does not come back in its
    // place.
    for (const auto& n : node) take(n);
  } else {
    invalid(file, "shared_paths", "un elenco di percorsi");
  }
  return out;
}

// Shown in the log as it stands when it is text, else as JSON.
std::string shown(const Json& object, const char* key) {
  // Checked first because operator[] on a const object requires the key to exist. An absent key is
  // shown as empty text.
  if (!object.contains(key)) return {};
  const Json& v = object[key];
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string local_time_with_micros() {
  const auto now = platform::util::local_now();
  const int micros = now.microsecond();
  // Room for the point, six digits and the closing NUL.
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%06d", micros);
  // The microseconds are taken off before formatting and put back at a fixed width, so 42 of them
  // read .000042.
  return platform::util::to_iso(now - std::chrono::microseconds(micros)) + frac;
}

bool is_file_like(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link still counts and can be
  // removed; a folder does not count.
  const auto st = fs::symlink_status(p, ec);
  return !ec && (fs::is_regular_file(st) || fs::is_symlink(st));
}

}  // namespace

void default_network_log(LogLevel level, const std::string& text) {
  namespace util = platform::util;
  const auto to = level == LogLevel::error     ? util::LogLevel::error
                  : level == LogLevel::warning ? util::LogLevel::warning
                                               : util::LogLevel::info;
  std::string shown;
  // Host names read from a shared file reach these lines, and a line break in one would split an
  // entry in two. The cast keeps bytes from 0x80 up out of the test where char is signed, so UTF-8
  // text passes intact.
  for (char c : text) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  util::log(to, shown);
}

fs::path default_shared_location() { return install_dir() / "shared" / "server_location.json"; }

NetworkSettings load_network_settings(const fs::path& file) {
  const YAML::Node root = detail::load_mapping_file(file);
  const YAML::Node net = detail::find(root, "network");
  NetworkSettings s;
  // Set before any return, so a missing section or key keeps the default; a given list replaces it
  // rather than adding to it.
  s.shared_paths = {default_shared_location()};
  if (!net.IsDefined() || net.IsNull()) return s;
  if (!net.IsMap()) throw ConfigError("La sezione 'network' di " + file.string() + " non è una mappa");
  if (const YAML::Node paths = detail::find(net, "shared_paths"); paths.IsDefined() && !paths.IsNull()) {
    s.shared_paths = read_paths(paths, file);
  }
  if (const YAML::Node probe = detail::find(net, "local_ip_probe"); probe.IsDefined() && !probe.IsNull()) {
    if (!probe.IsScalar() || !is_ipv4_literal(probe.Scalar())) invalid(file, "local_ip_probe", "un indirizzo IPv4");
    s.local_ip_probe = probe.Scalar();
  }
  return s;
}

NetworkSettings load_network_settings() {
  fs::path file;
  try {
    file = find_app_config();
  } catch (const ConfigError&) {
    // Failing to find a configuration file passes without a word, unlike a file that is found but
    // invalid, which is logged below.
    NetworkSettings s;
    s.shared_paths = {default_shared_location()};
    return s;
  }
  try {
    return load_network_settings(file);
  } catch (const std::exception& e) {
    default_network_log(LogLevel::warning, std::string("Impostazioni di rete non valide, uso i valori predefiniti: ") + e.what());
    // Starts from fresh defaults, so one bad entry discards the whole section, its valid entries
    // included.
    NetworkSettings s;
    s.shared_paths = {default_shared_location()};
    return s;
  }
}

Json server_location_record(const std::string& server_url, const std::string& hostname, const std::string& version,
                            const std::string& updated_at) {
  Json ip = nullptr;
  if (server_url.find("://") != std::string::npos) {
    const std::size_t start = server_url.find("//") + 2;
    ip = server_url.substr(start, server_url.find(':', start) - start);
  }
  Json record = Json::object();
  record["server_url"] = server_url;
  record["hostname"] = hostname;
  record["version"] = version;
  record["updated_at"] = updated_at;
  record["ip"] = std::move(ip);
  return record;
}

std::string server_location_text(const Json& record) {
  // Non-ASCII characters are escaped, so the file is plain ASCII, and invalid UTF-8 is replaced
  // instead of making dump() throw.
  return record.dump(2, ' ', true, Json::error_handler_t::replace);
}

// An empty log function gives way to the default one, so log_ can be called without a check.
ServerLocationStore::ServerLocationStore(std::vector<fs::path> candidates, NetworkLog log)
    : candidates_(std::move(candidates)), log_(log ? std::move(log) : NetworkLog(default_network_log)) {}

std::vector<fs::path> ServerLocationStore::candidates() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

void ServerLocationStore::add_shared_config_path(const fs::path& path) {
  {
    // The lock ends before log_ runs, so a log function may call back into the store without
    // waiting on a lock its own thread holds.
    std::lock_guard lock(mutex_);
    for (const auto& c : candidates_)
      if (c == path) return;
    // The path added last is tried first. One already listed keeps its old place.
    candidates_.insert(candidates_.begin(), path);
  }
  log_(LogLevel::info, "Aggiunto percorso custom: " + path.string());
}

bool ServerLocationStore::write_server_location(const std::string& server_url, const std::string& hostname,
                                                const std::string& version) {
  const std::string text = server_location_text(server_location_record(server_url, hostname, version, local_time_with_micros()));
  for (const auto& c : candidates()) {
    try {
      detail::write_file_atomic(c, text);
    } catch (const std::exception&) {
      continue;  // an unreachable share or a refused folder: try the next one
    }
    log_(LogLevel::info, "✅ Server location salvata in: " + c.string());
    return true;
  }
  log_(LogLevel::warning, "⚠️  Impossibile scrivere server location in nessun percorso condiviso");
  return false;
}

std::optional<Json> ServerLocationStore::read_json(const fs::path& file, bool warn_corrupt) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  // Tested before the buffer is allocated, so its size is bounded by the limit.
  if (size > kMaxLocationFile) {
    if (warn_corrupt) log_(LogLevel::warning, "File corrotto " + file.string() + ": file troppo grande");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file can shrink between the size query and the read; trimming to the bytes received keeps
  // trailing NULs away from the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  try {
    return platform::read_json(text);
  } catch (const Json::exception& e) {
    if (warn_corrupt) log_(LogLevel::warning, "File corrotto " + file.string() + ": " + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> ServerLocationStore::read_server_location() {
  for (const auto& c : candidates()) {
    const auto data = read_json(c, true);
    if (!data || !data->is_object()) continue;
    const auto url = data->find("server_url");
    // A file that parses but has no usable address does not end the search; the next candidate is
    // tried.
    if (url == data->end() || !url->is_string() || url->get<std::string>().empty()) continue;
    log_(LogLevel::info, "✅ Server location letta da: " + c.string());
    log_(LogLevel::info, "   Server: " + shown(*data, "hostname") + " (" + url->get<std::string>() + ")");
    log_(LogLevel::info, "   Aggiornato: " + shown(*data, "updated_at"));
    return url->get<std::string>();
  }
  return std::nullopt;
}

std::optional<Json> ServerLocationStore::get_server_info() {
  for (const auto& c : candidates()) {
    // Any JSON that parses ends the search here, whatever its shape: an empty array in the first
    // candidate is returned, where read_server_location() would move on.
    if (auto data = read_json(c, false)) return data;
  }
  return std::nullopt;
}

bool ServerLocationStore::clear_server_location() {
  bool removed = false;
  for (const auto& c : candidates()) {
    std::error_code ec;
    // The file test comes first because remove() would also delete an empty folder. A failure at
    // one path does not stop the others.
    if (!is_file_like(c) || !fs::remove(c, ec) || ec) continue;
    log_(LogLevel::info, "✅ Server location rimossa: " + c.string());
    removed = true;
  }
  return removed;
}

ServerLocationStore& server_location_store() {
  // The configuration is read once, at the first call; later edits to the network section take
  // effect at the next start of the process.
  static ServerLocationStore store(load_network_settings().shared_paths);
  return store;
}

void add_shared_config_path(const fs::path& path) { server_location_store().add_shared_config_path(path); }

bool write_server_location(const std::string& server_url, const std::string& hostname, const std::string& version) {
  return server_location_store().write_server_location(server_url, hostname, version);
}

std::optional<std::string> read_server_location() { return server_location_store().read_server_location(); }

std::optional<Json> get_server_info() { return server_location_store().get_server_info(); }

bool clear_server_location() { return server_location_store().clear_server_location(); }

}  // namespace novatrio::config
