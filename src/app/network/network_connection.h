#pragma once
// The connection test of the network settings: asks another server for its
// version document and says, in Italian, whether a Novatrio server answers
// there. It must not become a way to probe other services from this
// server: only a scheme, host and port are taken, no redirect is followed,
// and a failure says nothing of how the other end failed.
#include <chrono>
#include <string>
#include <string_view>

#include "app/core/config/server_location.h"
#include "platform/web/json.h"

namespace novatrio {

using config::LogLevel;
using config::NetworkLog;

// Every failure once a request went out: refused, timed out, an HTTP
// status, a redirect, an answer that is not a Novatrio version document.
inline constexpr const char* kServerUnreachableText =
    "Server Novatrio non raggiungibile a quell'indirizzo. Verifica indirizzo e porta e che il server sia acceso.";
// An address with a path, query, fragment or user part.
inline constexpr const char* kServerAddressOnlyText =
    "URL non valido: indica solo protocollo, indirizzo e porta del server (es. http://192.168.1.5:8000), "
    "senza percorso, parametri né credenziali";

struct NetworkReply {
  int status = 200;
  platform::Json body;
};

// POST /settings/network/test for the request body as received:
// 400 {"success": false, "error": "URL mancante"} without a url; otherwise
// 200 with {"success": true, "server_info"} (only the version document's
// "version", "app", "api_version" and "status") or {"success": false,
// "error"}: why the address was refused before anything was sent, else
// kServerUnreachableText, the reason going to `log` alone. GET
// <scheme>://<host>[:<port>]/api/v1/version, one request within `timeout`.
NetworkReply network_test_reply(std::string_view body, config::NetworkLog log = config::default_network_log,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace novatrio
