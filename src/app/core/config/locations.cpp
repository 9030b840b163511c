/*
 * Works out paths from two environment variables, the home folder and the place of the running
 * executable. Nothing is cached: the environment is read again at each call, so a changed variable
 * shows in the next result. The installation folder is the base for the editable file and for
 * relative paths, while the resource folder supplies the default configuration.
 */
#include "app/core/config/locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "app/core/config/error.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset; otherwise install_dir() would become an empty
  // path and its files would land in the current directory.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

fs::path home_dir() {
  if (const char* h = env_value("HOME")) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return fs::current_path();
}

}  // namespace

fs::path resource_dir() {
  if (const char* r = env_value("NOVATRIO_RESOURCES")) return r;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The file name is only there for parent_path() to strip, leaving <current directory>/resources.
  if (ec) exe = fs::current_path() / "novatrio";
  return exe.parent_path() / "resources";
}

fs::path install_dir() {
  if (const char* h = env_value("NOVATRIO_HOME")) return h;
  return home_dir() / "Novatrio";
}

fs::path installation_config_file() { return install_dir() / "config" / "app.yaml"; }

std::vector<fs::path> embedded_config_files() {
  const fs::path res = resource_dir();
  return {res / "app" / "config" / "app.yaml", res / "config" / "app.yaml"};
}

fs::path first_existing(const std::vector<fs::path>& candidates) {
  std::error_code ec;
  for (const auto& c : candidates) {
    if (fs::exists(c, ec)) return c;
  }
  std::string msg = "Config app.yaml non trovato in:";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    msg += "\n  " + std::to_string(i + 1) + ". " + candidates[i].string();
  }
  throw ConfigError(msg);
}

fs::path resolve_install_path(const fs::path& p) {
  return p.is_absolute() ? p : install_dir() / p;
}

}  // namespace novatrio::config
