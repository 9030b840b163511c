/*
 * Answers the application's Google requests from one State behind one mutex, so that a test can
 * steer the answers and inspect the traffic. A test points the application here with yaml() and
 * write_credentials(), lets it make requests, then looks at State through lock(). auth() stores
 * the code, challenge and redirect address that token() later compares, so consent has to come
 * before the code exchange. Event requests pass through guarded(), which logs them and checks the
 * bearer token before the handler runs. The handlers take the mutex themselves, so a test must not
 * hold lock() while it waits for a request that ends up here.
 */
#pragma once
// A small stand-in for Google on loopback: the authorisation page (which
// sends the browser back at once), the token endpoint (code exchange with
// PKCE, refresh) and the events of one calendar. It keeps what it was asked,
// so tests can check the requests the application made.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/form.h"
#include "platform/util/crypto.h"
#include "platform/web/router.h"
#include "testkit.h"

namespace caltest {

namespace web = platform::web;
using platform::Json;

// The mutex member makes this class neither copyable nor movable. The route handlers depend on
// that, because they capture this.
class FakeGoogle {
 public:
  // What the fake holds; read and change it under lock().
  struct State {
    std::map<std::string, Json> events;  // by id, as inserted or replaced
    int next_id = 1;
    // The event routes accept this value and no other. A test can overwrite it to make a token the
    // application already holds stale.
    std::string access_token = "at-1";
    std::string refresh_token = "rt-1";
    // The authorisation the fake handed out and what the token request must show.
    std::string code, challenge, redirect_uri, client_id;
    bool refuse_consent = false;
    bool fail_writes = false;  // inserts, replacements and deletions answer 500
    bool fail_reads = false;   // single reads answer 500
    int exchanges = 0, refreshes = 0;
    // Event requests are logged before the token check and the failure switches, so refused ones
    // appear too. A token request is logged with its grant type after the path, as in "POST /token
    // refresh_token".
    std::vector<std::string> calls;  // "METHOD /path?query"
    std::vector<Json> bodies;        // bodies of inserts and replacements, in order
  };

  FakeGoogle() {
    router_.get("/auth", [this](web::Request& r) { return auth(r); });
    router_.post("/token", [this](web::Request& r) { return token(r); });
    // No handler reads {cal}, so every calendar name leads to the same events map.
    const std::string events = "/calendar/v3/calendars/{cal}/events";
    router_.get(events, [this](web::Request& r) { return guarded(r, [&] { return list(r); }); });
    router_.post(events, [this](web::Request& r) { return guarded(r, [&] { return insert(r); }); });
    router_.get(events + "/{id}", [this](web::Request& r) { return guarded(r, [&] { return read(r); }); });
    router_.put(events + "/{id}", {}, [this](web::Request& r) { return guarded(r, [&] { return replace(r); }); });
    router_.del(events + "/{id}", {}, [this](web::Request& r) { return guarded(r, [&] { return remove(r); }); });
    // Created after the routes are registered, so the server gets a complete router.
    server_ = std::make_unique<testkit::TestServer>(router_);
  }

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  unsigned short port() const { return server_->port(); }
  // The app.yaml lines that point the application here.
  std::string yaml() const { return "google:\n  calendar_api_base: " + url("/calendar/v3/") + "\n"; }

  // Client-secrets file of an installed application, endpoints here.
  void write_credentials(const std::filesystem::path& file) const {
    Json j = {{"installed",
               {{"client_id", "cid-123.apps.example"},
                {"project_id", "novatrio-test"},
                {"auth_uri", url("/auth")},
                {"token_uri", url("/token")},
                {"client_secret", "segreto-client"},
                {"redirect_uris", {"http://localhost"}}}}};
    // The folder must exist already, since std::ofstream creates the file but not its parent
    // folders.
    std::ofstream(file) << j.dump(2);
  }
  // A token file as the callback writes it, valid for an hour unless told.
  void write_token(const std::filesystem::path& file, const std::string& expiry = "2999-01-01T00:00:00Z") const {
    // The access token is whatever State holds at this moment. A test that wants a stale token in
    // the file must change State after this call, not before.
    Json j = {{"token", lock()->access_token}, {"refresh_token", "rt-1"}, {"token_uri", url("/token")},
              {"client_id", "cid-123.apps.example"}, {"client_secret", "segreto-client"},
              {"scopes", {"https://www.googleapis.com/auth/calendar"}}, {"expiry", expiry}};
    std::ofstream(file) << j.dump(2);
  }

  // A Google event placed directly (as if made in Google's own pages).
  std::string add_event(Json e) {
    auto s = lock();
    // The counter is shared with insert(), so events placed by a test and events created by the
    // application cannot get the same id.
    std::string id = "gev" + std::to_string(s->next_id++);
    e["id"] = id;
    s->events[id] = e;
    return id;
  }

  // Pairs the state with its lock: the mutex stays held as long as this object lives. In
  // lock()->calls the temporary lasts to the end of the full expression, while a named one lasts
  // to the end of its scope. A second lock() on the same thread in that time would deadlock, as
  // std::mutex is not recursive.
  struct Locked {
    std::unique_lock<std::mutex> guard;
    State* state;
    State* operator->() const { return state; }
    State& operator*() const { return *state; }
  };
  Locked lock() const { return {std::unique_lock<std::mutex>(mutex_), &state_}; }

 private:
  template <class F>
  web::Response guarded(web::Request& r, F&& f) {
    auto s = lock();
    s->calls.push_back(r.method + " " + r.target);
    if (r.header("authorization").value_or("") != "Bearer " + s->access_token)
      return web::Response::json({{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401);
    // The handler f() locks the same mutex again, so it must be free by then; keeping it here
    // would block the request forever.
    s.guard.unlock();
    return f();
  }

  web::Response auth(web::Request& r) {
    auto s = lock();
    s->calls.push_back("GET " + r.target);
    s->client_id = r.query_value("client_id").value_or("");
    s->redirect_uri = r.query_value("redirect_uri").value_or("");
    s->challenge = r.query_value("code_challenge").value_or("");
    std::string state = r.query_value("state").value_or("");
    std::string back = s->redirect_uri + "?state=" + platform::http::percent_encode(state);
    if (s->refuse_consent) {
      back += "&error=access_denied";
    } else {
      s->code = "code-" + platform::util::token_hex(4);
      back += "&code=" + s->code + "&scope=" + platform::http::percent_encode("https://www.googleapis.com/auth/calendar");
    }
    return web::Response::redirect(back, 302);
  }

  web::Response token(web::Request& r) {
    auto s = lock();
    s->calls.push_back("POST /token " + r.form_value("grant_type").value_or(""));
    auto refuse = [](const char* why) { return web::Response::json({{"error", why}}, 400); };
    if (r.form_value("client_id") != "cid-123.apps.example" || r.form_value("client_secret") != "segreto-client")
      return refuse("invalid_client");
    if (r.form_value("grant_type") == "authorization_code") {
      std::string verifier = r.form_value("code_verifier").value_or("");
      // The empty check matters after a successful exchange has cleared the code: without it, a
      // request with an empty code would match the empty stored one.
      if (s->code.empty() || r.form_value("code") != s->code) return refuse("invalid_grant");
      // The S256 rule of PKCE: the challenge seen by auth() must equal the unpadded base64url form
      // of the SHA-256 of the verifier sent now.
      if (platform::util::base64url_encode(platform::util::sha256(verifier), false) != s->challenge)
        return refuse("invalid_grant");
      if (r.form_value("redirect_uri") != s->redirect_uri) return refuse("redirect_uri_mismatch");
      s->code.clear();  // one use
      ++s->exchanges;
      return web::Response::json({{"access_token", s->access_token}, {"expires_in", 3599},
                                  {"refresh_token", s->refresh_token},
                                  {"scope", "https://www.googleapis.com/auth/calendar"}, {"token_type", "Bearer"}});
    }
    if (r.form_value("grant_type") == "refresh_token") {
      if (r.form_value("refresh_token") != s->refresh_token) return refuse("invalid_grant");
      ++s->refreshes;
      // The name follows the count just raised: the first refresh gives "at-2", the second "at-3".
      // The previous token stops working at once, and the answer carries no new refresh token.
      s->access_token = "at-" + std::to_string(s->refreshes + 1);
      return web::Response::json({{"access_token", s->access_token}, {"expires_in", 3599},
                                  {"scope", "https://www.googleapis.com/auth/calendar"}, {"token_type", "Bearer"}});
    }
    return refuse("unsupported_grant_type");
  }

  static web::Response not_found() { return web::Response::json({{"error", {{"code", 404}}}}, 404); }
  static web::Response failure() { return web::Response::json({{"error", {{"code", 500}}}}, 500); }

  web::Response list(web::Request& r) {
    auto s = lock();
    Json items = Json::array();
    for (const auto& [id, e] : s->events) items.push_back(e);
    // Of the query, just maxResults shapes the answer. Items come in the map's text order of ids,
    // so "gev10" stands before "gev2".
    std::size_t max = std::stoul(r.query_value("maxResults").value_or("250"));
    if (items.size() > max) items.erase(items.begin() + static_cast<long>(max), items.end());
    return web::Response::json({{"kind", "calendar#events"}, {"items", items}});
  }
  web::Response insert(web::Request& r) {
    auto s = lock();
    if (s->fail_writes) return failure();
    Json e = Json::parse(r.body);
    // Stored before the id is added, so bodies holds exactly what the application sent.
    s->bodies.push_back(e);
    std::string id = "gev" + std::to_string(s->next_id++);
    e["id"] = id;
    s->events[id] = e;
    return web::Response::json(e);
  }
  web::Response read(web::Request& r) {
    auto s = lock();
    if (s->fail_reads) return failure();
    auto it = s->events.find(r.path_str("id"));
    return it == s->events.end() ? not_found() : web::Response::json(it->second);
  }
  web::Response replace(web::Request& r) {
    auto s = lock();
    if (s->fail_writes) return failure();
    std::string id = r.path_str("id");
    // An unknown id is refused before the body is parsed, so such a request adds nothing to
    // bodies.
    if (!s->events.count(id)) return not_found();
    Json e = Json::parse(r.body);
    s->bodies.push_back(e);
    // The id from the path wins over an id in the body, which keeps the map key and the event in
    // step.
    e["id"] = id;
    s->events[id] = e;
    return web::Response::json(e);
  }
  web::Response remove(web::Request& r) {
    auto s = lock();
    if (s->fail_writes) return failure();
    if (!s->events.erase(r.path_str("id"))) return not_found();
    return web::Response::text("", 204);
  }

  mutable std::mutex mutex_;
  mutable State state_;
  web::Router router_;
  // Declared last, so it is destroyed first, while the router, state and mutex that the handlers
  // use still exist.
  std::unique_ptr<testkit::TestServer> server_;
};

// "http://host:port/path?q" -> "/path?q".
inline std::string target_of(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace caltest
