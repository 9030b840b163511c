// The network settings: the operating mode and its addresses, the search for
// other servers on the office network and the connection test.
#include "app/network/module.h"

#include <atomic>

#include "app/core/app.h"
#include "app/core/config/error.h"
#include "app/core/handler.h"
#include "app/network/network.h"
#include "app/network/network_connection.h"
#include "app/network/network_settings.h"
#include "platform/util/text.h"

namespace novatrio {

namespace web = platform::web;

namespace {

// Serves the network settings page with its save, discover and test actions, and offers them to
// the application as one module. The handlers read the request and shape the answer, while saving,
// scanning and probing are left to the functions they call. The page and the save share one
// configuration manager, obtained when the routes are mounted. A start-up action separately reads
// the saved mode and makes the announcement follow it.
constexpr const char* kPage = "/settings/network";
// Each scan holds the mDNS port and a long-work thread for five seconds.
constexpr int kMaxScans = 2;
constexpr const char* kTooManyScans = "Un'altra ricerca dei server è in corso: riprova tra qualche secondo.";

// Unset optional values, server_url and paths, reach the template as null instead of as missing
// keys.
jinja::Value config_value(const config::NovatrioConfig& c) {
  jinja::Value paths = nullptr;
  if (c.paths()) {
    jinja::Map m;
    for (const auto& [k, v] : *c.paths()) m.set(k, v);
    paths = std::move(m);
  }
  return jinja::Map{{"version", c.version()},
                    {"mode", c.mode()},
                    {"server_url", c.server_url() ? jinja::Value(*c.server_url()) : jinja::Value(nullptr)},
                    {"server_port", c.server_port()},
                    {"server_host", c.server_host()},
                    {"use_https", c.use_https()},
                    {"paths", std::move(paths)},
                    {"server_full_url", c.get_server_full_url()}};
}

// A ConfigError becomes a 500 with its own text; other exceptions pass through unchanged.
config::NovatrioConfig current_mode(config::ConfigManager& manager) {
  try {
    return manager.get();
  } catch (const config::ConfigError& e) {
    throw web::HttpError(500, e.what());
  }
}

web::Response network_page(Ctx& c, config::ConfigManager& manager) {
  const config::NovatrioConfig cfg = current_mode(manager);
  const NetworkPresence presence = network_presence();
  // The port other computers use is the one this server listens on, known
  // for a real start; the stored one otherwise.
  const int port = presence.listen_port > 0 ? presence.listen_port : cfg.server_port();
  return c.page("settings_network.html", {{"config", config_value(cfg)},
                                          {"local_ip", get_local_ip()},
                                          {"listen_port", port},
                                          {"announcing", server_announcer().running()}});
}

// A text field with its blanks trimmed; blank counts as not sent.
std::optional<std::string> trimmed(const web::Request& req, const std::string& name) {
  auto v = req.text(name);
  if (!v) return std::nullopt;
  std::string t(platform::util::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

web::Response save_mode(Ctx& c, config::ConfigManager& manager) {
  NetworkModeForm form;
  form.mode = c.req.text("mode").value_or("");
  // A port or host that was not sent leaves the form's default in place.
  if (auto port = c.req.integer("server_port")) form.server_port = *port;
  if (auto host = trimmed(c.req, "server_host")) form.server_host = *host;
  form.server_url = trimmed(c.req, "server_url");
  const NetworkSaveResult r = save_and_follow_network_mode(form, manager, c.app.settings.version);
  // The result's own status and detail go to the browser, so a refused save never reaches the
  // redirect below.
  if (!r.ok()) throw web::HttpError(r.status, r.detail);
  // 303 makes the browser load the page with GET, so reloading it does not post the form again.
  return web::Response::redirect(std::string(kPage) + "?success=1", 303);
}

web::Response discover(Ctx&) {
  // Static, because the limit counts the scans of the whole process and not those of one request.
  static std::atomic<int> running{0};
  // fetch_add returns the count before this request. With a limit of 2, the first two see 0 and 1
  // and go on; a third sees 2, takes its increment back and answers at once with an empty list.
  if (running.fetch_add(1) >= kMaxScans) {
    running.fetch_sub(1);
    return web::Response::json({{"success", false}, {"servers", platform::Json::array()}, {"error", kTooManyScans}});
  }
  // Gives the slot back on each way out, also when the scan throws. Without it, two scans that
  // threw would block the search until a restart.
  struct Release {
    ~Release() { running.fetch_sub(1); }
  } release;
  return web::Response::json(network_discover_reply(5));
}

web::Response test_connection(Ctx& c) {
  // The raw body is passed on, because telling a missing url from malformed JSON is up to the
  // function that builds the reply.
  NetworkReply reply = network_test_reply(c.req.body);
  return web::Response::json(reply.body, reply.status);
}

void declare_network(App& app) {
  app.nav_settings.push_back({10, kPage, "Rete"});
  // The action is stored and reads the mode only when it runs, so this pointer must still be valid
  // then.
  App* self = &app;
  // A server announces itself from the start, on the port it listens on.
  app.startup_actions.push_back({"Annuncio mDNS", [self] {
                                   follow_saved_mode(mode_settings()->get(), self->settings.version);
                                 }});
}

void mount_network(Routes& r) {
  // The page and save handlers each hold a copy of this pointer, which keeps the manager alive as
  // long as they exist.
  std::shared_ptr<config::ConfigManager> manager = mode_settings();
  using web::Kind;
  r.get(kPage, [manager](Ctx& c) { return network_page(c, *manager); });
  r.post(std::string(kPage) + "/save",
         {web::form("mode", Kind::Text, web::required), web::form("server_port", Kind::Int),
          web::form("server_host"), web::form("server_url")},
         [manager](Ctx& c) { return save_mode(c, *manager); })
      .runs_long();
  r.get(std::string(kPage) + "/discover", discover).runs_long();
  r.post(std::string(kPage) + "/test", test_connection).runs_long();
}

}  // namespace

Module network_module() { return {"network", {}, declare_network, mount_network}; }

}  // namespace novatrio
