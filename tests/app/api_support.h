#pragma once
// The application with a token store whose clock the test moves, and
// clients that speak to the REST interface with a bearer token.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/token_store.h"
#include "app_fixture.h"

namespace apitest {

using platform::Json;
using platform::util::DateTime;

// A clock that stands still until moved.
struct FakeClock {
  DateTime now{platform::util::Date(2025, 3, 10), 9, 0, 0};
  DateTime operator()() const { return now; }
  void advance(std::chrono::microseconds d) { now += d; }
};

// Log lines of the REST interface, kept for the test to read.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  novatrio::api::LogSink sink() {
    return [this](novatrio::api::LogLevel level, const std::string& line) {
      std::lock_guard lock(mutex);
      const char* tag = level == novatrio::api::LogLevel::warning ? "WARNING " :
                        level == novatrio::api::LogLevel::error   ? "ERROR "
                                                                  : "INFO ";
      lines.push_back(tag + line);
    };
  }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

struct ApiFixture : apptest::AppFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();

  ApiFixture() {
    client().get("/login");  // the first visit makes the initial administrator
    auto c = clock;
    app->set_state(std::make_shared<novatrio::api::TokenStore>([c] { return c->now; }, log->sink()));
  }

  testkit::Reply login(const std::string& email = apptest::kAdminEmail,
                       const std::string& password = apptest::kAdminPassword) {
    return client().post_json("/api/auth/login", {{"email", email}, {"password", password}});
  }
  std::string token(const std::string& email = apptest::kAdminEmail,
                    const std::string& password = apptest::kAdminPassword) {
    auto r = login(email, password);
    if (r.status != 200) throw std::runtime_error("API sign-in failed: " + std::to_string(r.status) + " " + r.body);
    return r.json()["token"].get<std::string>();
  }

  // A user made straight in the database, active unless told otherwise.
  std::int64_t add_user(const std::string& email, const std::string& password, bool admin = false) {
    novatrio::Utente u;
    u.email = email;
    u.nome = "Nome";
    u.cognome = "Cognome";
    u.ruolo = "avvocato";
    u.is_admin = admin;
    u.password_hash = novatrio::hash_password(password);
    auto s = db();
    novatrio::utenti_table().insert(s, u);
    s.commit();
    return u.id;
  }
};

inline testkit::Fields bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A client that sends the token with every request.
struct ApiClient {
  testkit::Client http;
  std::string token;

  testkit::Reply get(const std::string& target) { return http.get(target, bearer(token)); }
  testkit::Reply send(const std::string& method, const std::string& target, const Json& body) {
    return http.request(method, target, body.dump(), "application/json", bearer(token));
  }
  testkit::Reply post(const std::string& target, const Json& body) { return send("POST", target, body); }
  testkit::Reply put(const std::string& target, const Json& body) { return send("PUT", target, body); }
  testkit::Reply del(const std::string& target) { return http.request("DELETE", target, {}, {}, bearer(token)); }
};

inline ApiClient api_client(ApiFixture& f) { return {f.client(), f.token()}; }

}  // namespace apitest
