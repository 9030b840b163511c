#include "app/network/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/http/utf8.h"
#include "platform/util/text.h"

namespace novatrio {

namespace mdns = platform::net::mdns;

namespace {

constexpr double kMaxScanSeconds = 60;

// "5" for whole seconds, "2.5" otherwise.
std::string seconds_text(double s) {
  char buf[32];
  if (s == std::floor(s)) std::snprintf(buf, sizeof buf, "%.0f", s);
  else std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// At most `max` bytes, cut at a character boundary.
std::string utf8_prefix(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

std::optional<mdns::Ipv4> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  mdns::Ipv4 out{};
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
  std::copy(b, b + 4, out.begin());
  return out;
}

// A host label: letters, digits and hyphens only.
std::string host_label(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? c : '-';
  }
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  out = out.substr(0, mdns::kMaxLabelSize);
  return out.empty() ? "novatrio" : out;
}

const std::optional<std::string>* property(const TxtProperties& props, std::string_view key) {
  for (const auto& [k, v] : props)
    if (platform::util::iequals(k, key)) return &v;
  return nullptr;
}

}  // namespace

platform::Json DiscoveredServer::to_json() const {
  platform::Json j = platform::Json::object();
  j["name"] = name;
  j["url"] = url;
  j["ip"] = ip;
  j["port"] = port;
  j["version"] = version ? platform::Json(*version) : platform::Json(nullptr);
  j["hostname"] = hostname ? platform::Json(*hostname) : platform::Json(nullptr);
  return j;
}

TxtProperties decode_txt(const mdns::TxtData& txt) {
  TxtProperties props;
  for (const auto& s : txt) {
    const auto eq = s.find('=');
    std::string key = s.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = s.substr(eq + 1);
    if (key.empty() || !platform::http::is_valid_utf8(key)) continue;
    if (value && !platform::http::is_valid_utf8(*value)) continue;
    if (property(props, key)) continue;  // the first one counts
    props.emplace_back(std::move(key), std::move(value));
  }
  return props;
}

NovatrioMDNSClient::NovatrioMDNSClient(NetworkLog log, Browse browse)
    : log_(log ? std::move(log) : NetworkLog(config::default_network_log)), browse_(std::move(browse)) {
  if (!browse_) {
    browse_ = [](const mdns::Name& type, std::chrono::milliseconds timeout,
                 const std::function<void(const mdns::ServiceInstance&)>& on_service) {
      mdns::browse(type, timeout, on_service);
    };
  }
}

std::vector<DiscoveredServer> NovatrioMDNSClient::discover_servers(double timeout_seconds) {
  servers_.clear();
  if (!(timeout_seconds >= 0)) timeout_seconds = 0;
  timeout_seconds = std::min(timeout_seconds, kMaxScanSeconds);
  log_(LogLevel::info, "🔍 mDNS: Inizio scansione (" + seconds_text(timeout_seconds) + "s)...");
  try {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
    browse_(mdns::Name::from_dotted(SERVICE_TYPE), timeout,
            [this](const mdns::ServiceInstance& s) { add_service(s); });
  } catch (const std::exception& e) {
    log_(LogLevel::error, std::string("❌ Errore mDNS discovery: ") + e.what());
    servers_.clear();
    return {};
  }
  log_(LogLevel::info, "✅ mDNS: Scansione completata, " + std::to_string(servers_.size()) + " server trovati");
  return servers_;
}

void NovatrioMDNSClient::add_service(const mdns::ServiceInstance& service) {
  try {
    // Names come from the network: shown and sent on only as valid UTF-8.
    const std::string full = platform::http::to_valid_utf8(service.name.text());
    if (service.ipv4.empty()) {
      log_(LogLevel::warning, "Service " + full + " senza indirizzo");
      return;
    }
    const TxtProperties props = decode_txt(service.txt);
    DiscoveredServer s;
    s.name = full.substr(0, full.find('.'));
    if (s.name.empty()) s.name = "Unknown";
    s.ip = mdns::ipv4_text(service.ipv4.front());
    s.port = service.port;
    s.url = "http://" + s.ip + ":" + std::to_string(s.port);
    const auto* version = property(props, "version");
    s.version = version ? *version : std::optional<std::string>("Unknown");
    const auto* hostname = property(props, "hostname");
    s.hostname = hostname ? *hostname : std::optional<std::string>(s.name);
    const bool known = std::any_of(servers_.begin(), servers_.end(), [&](const auto& o) { return o.url == s.url; });
    if (known) return;
    log_(LogLevel::info, "✅ Server trovato: " + s.name + " (" + s.url + ")");
    servers_.push_back(std::move(s));
  } catch (const std::exception& e) {
    log_(LogLevel::error, std::string("Errore parsing ServiceInfo: ") + e.what());
  }
}

std::vector<DiscoveredServer> discover_novatrio_servers(double timeout_seconds, NetworkLog log) {
  try {
    NovatrioMDNSClient client(std::move(log));
    return client.discover_servers(timeout_seconds);
  } catch (const std::exception&) {
    return {};
  }
}

platform::Json network_discover_reply(double timeout_seconds, NetworkLog log) {
  if (!log) log = config::default_network_log;
  log(LogLevel::info, "Avvio discovery server mDNS...");
  try {
    const auto servers = discover_novatrio_servers(timeout_seconds, log);
    platform::Json list = platform::Json::array();
    for (const auto& s : servers) list.push_back(s.to_json());
    log(LogLevel::info, "Discovery completato: " + std::to_string(servers.size()) + " server trovati");
    return {{"success", true}, {"servers", std::move(list)}, {"count", servers.size()}};
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("Errore discovery: ") + e.what());
    return {{"success", false}, {"servers", platform::Json::array()}, {"error", e.what()}};
  }
}

// --- The machine's own address ----------------------------------------------

std::string get_local_ip(const std::string& probe) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // A literal only: a name would need a DNS query.
  if (::inet_pton(AF_INET, probe.c_str(), &to.sin_addr) != 1) return kLocalIpUnavailable;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kLocalIpUnavailable;
  std::string result = kLocalIpUnavailable;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // Connecting a UDP socket only chooses the route; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &self.sin_addr, buf, sizeof buf)) result = buf;
  }
  ::close(fd);
  return result;
}

std::string get_local_ip() { return get_local_ip(config::load_network_settings().local_ip_probe); }

// --- Announcing this server ------------------------------------------------

std::string computer_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  std::string name = platform::http::to_valid_utf8(buf);
  name = name.substr(0, name.find('.'));
  name = utf8_prefix(name, mdns::kMaxLabelSize);
  return name.empty() ? "novatrio" : name;
}

NovatrioAnnouncer::NovatrioAnnouncer(NetworkLog log)
    : log_(log ? std::move(log) : NetworkLog(config::default_network_log)) {}

void NovatrioAnnouncer::start(const AnnounceOptions& o) {
  if (o.port < 1 || o.port > 65535) throw std::runtime_error("Porta non valida per l'annuncio mDNS: " + std::to_string(o.port));
  const std::string probe = o.address.empty() ? config::load_network_settings().local_ip_probe : std::string();
  const std::string address = o.address.empty() ? get_local_ip(probe) : o.address;
  const auto ip = parse_ipv4(address);
  if (!ip) throw std::runtime_error("Indirizzo IPv4 non disponibile per l'annuncio mDNS");
  std::string name = o.computer_name.empty() ? computer_name() : o.computer_name;
  name = utf8_prefix(platform::http::to_valid_utf8(name.substr(0, name.find('.'))), mdns::kMaxLabelSize);
  if (name.empty()) name = "novatrio";
  if (o.version.size() > 200) throw std::runtime_error("Versione troppo lunga per l'annuncio mDNS");

  mdns::ServiceAnnouncement a;
  a.instance = name;
  a.service_type = mdns::Name::from_dotted(NovatrioMDNSClient::SERVICE_TYPE);
  a.host = mdns::Name::from_dotted("local.").prefixed(host_label(name));
  a.port = static_cast<std::uint16_t>(o.port);
  a.address = *ip;
  a.txt = {"version=" + o.version, "hostname=" + name};
  mdns::ResponderHooks hooks;
  if (o.address.empty()) {
    // The machine's own address changes with a new lease: asked again on
    // the responder's thread, without reading app.yaml there.
    hooks.current_address = [probe] { return parse_ipv4(get_local_ip(probe)); };
  }
  hooks.renamed = [log = log_, name](const std::string& now) {
    log(LogLevel::warning,
        "mDNS: il nome «" + name + "» è già usato da un altro server in rete: annunciato come «" + now + "»");
  };
  try {
    responder_.start(a, std::move(hooks));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Impossibile avviare l'annuncio mDNS: ") + e.what());
  }
  log_(LogLevel::info, "mDNS: annuncio avviato per " + name + " (http://" + address + ":" + std::to_string(o.port) + ")");
}

void NovatrioAnnouncer::stop() {
  if (!responder_.running()) return;
  responder_.stop();
  log_(LogLevel::info, "mDNS: annuncio terminato");
}

NovatrioAnnouncer& server_announcer() {
  static NovatrioAnnouncer announcer;
  return announcer;
}

}  // namespace novatrio
