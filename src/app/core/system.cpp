#include "app/core/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/http/utf8.h"
#include "platform/util/log.h"
#include "platform/web/json_reader.h"

extern char** environ;

namespace novatrio {

using platform::Json;

namespace {

#ifdef __APPLE__
constexpr const char* kOpenCommand = "open";
#else
constexpr const char* kOpenCommand = "xdg-open";
#endif

const char* const kUpgradeError = "Impossibile contattare il server aggiornamenti.";
const char* const kNoAddress = "Verifica con ipconfig";

// Python's truthiness: the document's "latest" counts only when non-empty.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  // Json::empty() is false for every string, so look at the text itself.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

Json member_or_null(const Json& doc, const char* name) {
  auto it = doc.find(name);
  return it == doc.end() ? Json(nullptr) : *it;
}

// A string as Python's repr() shows it, so the console reads the same.
std::string py_repr(const std::string& s) {
  const char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(items[i]);
  }
  return out + "]";
}

bool unreachable_from_lan(const std::string& ip) {
  for (const char* prefix : {"127.", "192.168.56.", "192.168.99.", "172.", "169.254."})
    if (ip.starts_with(prefix)) return true;
  return false;
}

std::mutex launcher_mutex;
Launcher& launcher_slot() {
  static Launcher launcher = default_desktop_launcher;
  return launcher;
}

}  // namespace

platform::net::HttpResult real_http_get(const std::string& url, std::chrono::milliseconds timeout) {
  return platform::net::http_get(url, timeout);
}

Json upgrade_check(const std::string& installed, const std::optional<std::string>& url, HttpGet get) {
  Json latest = installed;
  Json download_url = nullptr;
  Json notes = nullptr;
  Json error = nullptr;
  if (url && !url->empty()) {
    try {
      auto reply = (get ? get : HttpGet(real_http_get))(*url, std::chrono::seconds(3));
      if (reply.status < 200 || reply.status >= 300)
        throw std::runtime_error("HTTP " + std::to_string(reply.status));
      // Strict UTF-8, and a byte-order mark is not JSON.
      if (!platform::http::is_valid_utf8(reply.body) || reply.body.starts_with("\xEF\xBB\xBF"))
        throw std::runtime_error("body is not UTF-8 JSON");
      Json doc = platform::read_json(reply.body);
      if (!doc.is_object()) throw std::runtime_error("not an object");
      if (auto it = doc.find("latest"); it != doc.end() && truthy(*it)) latest = *it;
      download_url = member_or_null(doc, "download_url");
      notes = member_or_null(doc, "notes");
    } catch (...) {
      error = kUpgradeError;
      latest = installed;
      download_url = nullptr;
      notes = nullptr;
    }
  }
  Json out = Json::object();
  out["installed"] = installed;
  out["latest"] = latest;
  out["download_url"] = download_url;
  out["notes"] = notes;
  out["update_available"] = as_text(latest) != installed;
  out["error"] = error;
  return out;
}

std::vector<std::string> host_ipv4_addresses() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) throw std::runtime_error(std::system_category().message(errno));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) {
    throw std::runtime_error(rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(found);
  return out;
}

std::string banner_server_ip(Resolver resolve) {
  try {
    auto ips = resolve ? resolve() : host_ipv4_addresses();
    platform::util::log_debug("Tutti gli IP trovati:");
    for (const auto& ip : ips) platform::util::log_line(platform::util::LogLevel::debug, "  - " + ip);
    std::vector<std::string> valid;
    for (const auto& ip : ips)
      if (!unreachable_from_lan(ip)) valid.push_back(ip);
    platform::util::log_debug("IP validi dopo filtri: " + py_list(valid));
    return valid.empty() ? kNoAddress : valid.front();
  } catch (const std::exception& e) {
    platform::util::log_debug(std::string("Errore: ") + e.what());
    return kNoAddress;
  }
}

void set_desktop_launcher(Launcher launcher) {
  std::lock_guard lock(launcher_mutex);
  launcher_slot() = launcher ? std::move(launcher) : Launcher(default_desktop_launcher);
}

Launcher desktop_launcher() {
  std::lock_guard lock(launcher_mutex);
  return launcher_slot();
}

void default_desktop_launcher(const std::vector<std::string>& argv) {
  if (const char* off = std::getenv("NOVATRIO_NO_DESKTOP"); off && std::string_view(off) == "1") return;
  spawn_detached(argv);
}

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) throw std::runtime_error(std::system_category().message(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // The server may block or ignore signals for its own use; the child should
  // not inherit that, nor die with the server's terminal.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(&attr, 0);
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::system_category().message(rc));

  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the child still runs, it just stays a zombie.
  }
}

Json open_work_dir(const std::filesystem::path& work_dir) {
  try {
    Json out = Json::object();
    std::error_code ec;
    if (!std::filesystem::exists(work_dir, ec)) {
      out["ok"] = false;
      out["error"] = "Cartella di lavoro inesistente: " + work_dir.string();
      return out;
    }
    try {
      desktop_launcher()({kOpenCommand, work_dir.string()});
    } catch (const std::exception& e) {
      out["ok"] = false;
      out["error"] = std::string("Errore durante l'apertura della cartella: ") + e.what();
      return out;
    }
    out["ok"] = true;
    return out;
  } catch (const std::exception& e) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string("Errore imprevisto: ") + e.what();
    return out;
  }
}

void open_browser(const std::string& url) {
  try {
    desktop_launcher()({kOpenCommand, url});
  } catch (...) {
    // A missing browser must not disturb the server.
  }
}

}  // namespace novatrio
