#pragma once
// The connection test of the network settings: asks another server for its
// version document and says, in Italian, how it went.
#include <chrono>
#include <string>
#include <string_view>

#include "app/config/server_location.h"
#include "platform/web/json.h"

namespace novatrio {

using config::LogLevel;
using config::NetworkLog;

inline constexpr const char* kConnectionRefusedText =
    "Impossibile connettersi al server. Verifica che sia acceso e raggiungibile.";
inline constexpr const char* kConnectionTimeoutText = "Timeout connessione. Il server non risponde.";

struct NetworkReply {
  int status = 200;
  platform::Json body;
};

// What GET <url>/api/v1/version gave.
struct VersionProbe {
  enum class Outcome { answered, no_connection, timed_out, failed };
  Outcome outcome = Outcome::failed;
  long status = 0;      // answered
  std::string body;     // answered
  std::string message;  // failed: an Italian explanation
};

// Only http:// and https:// addresses are tried. Redirects are followed
// only to the same scheme, host and port, at most three; `timeout` bounds
// the whole exchange and the body is read up to 64 KiB.
VersionProbe probe_server_version(const std::string& url, std::chrono::milliseconds timeout);

// POST /settings/network/test for the request body as received:
// 400 {"success": false, "error": "URL mancante"} without a url; otherwise
// 200 with {"success": true, "server_info"} or {"success": false, "error"}.
NetworkReply network_test_reply(std::string_view body, config::NetworkLog log = config::default_network_log,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace novatrio
