#pragma once
// Things that reach outside the process: the update server, the machine's
// network addresses and the desktop (file manager, browser).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/web/json.h"

namespace novatrio {

// --- Upgrade check ---------------------------------------------------------

using HttpGet = std::function<platform::net::HttpResult(const std::string& url, std::chrono::milliseconds timeout)>;

// platform::net::http_get without extra headers.
platform::net::HttpResult real_http_get(const std::string& url, std::chrono::milliseconds timeout);

// {"installed", "latest", "download_url", "notes", "update_available", "error"}.
// With no (or an empty) address nothing is fetched. The update document is a
// JSON object with optional "latest", "download_url" and "notes"; any failure
// to fetch or read it is reported in "error" and leaves "latest" = installed.
platform::Json upgrade_check(const std::string& installed, const std::optional<std::string>& url,
                             HttpGet get = real_http_get);

// --- Address shown on the start-up banner ----------------------------------

// The machine's addresses, or throws std::runtime_error.
using Resolver = std::function<std::vector<std::string>()>;

// IPv4 addresses of this machine's host name, in resolver order, without repeats.
std::vector<std::string> host_ipv4_addresses();

// The address colleagues can reach this server on: the first address that is
// not loopback, link-local, Docker's or a VirtualBox/Docker Machine host-only
// network. "Verifica con ipconfig" when there is none. Prints its reasoning
// on standard output.
std::string banner_server_ip(Resolver resolve = host_ipv4_addresses);

// --- Desktop ---------------------------------------------------------------

// Starts a program without waiting for it; throws when it cannot start.
using Launcher = std::function<void(const std::vector<std::string>& argv)>;

// Replaces the launcher used by open_work_dir and open_browser (tests put a
// recorder here). An empty launcher restores the default.
void set_desktop_launcher(Launcher launcher);
Launcher desktop_launcher();

// The default: does nothing when NOVATRIO_NO_DESKTOP=1, else spawn_detached.
void default_desktop_launcher(const std::vector<std::string>& argv);

// Starts argv[0] (searched in PATH) in its own session with standard
// input/output/error on /dev/null, and reaps it in the background. Throws
// std::runtime_error with the system's message when it cannot start.
void spawn_detached(const std::vector<std::string>& argv);

// Opens the folder in the desktop's file manager:
// {"ok": true} or {"ok": false, "error": "..."}.
platform::Json open_work_dir(const std::filesystem::path& work_dir);

// Opens the address in the default browser; failures are ignored.
void open_browser(const std::string& url);

}  // namespace novatrio
