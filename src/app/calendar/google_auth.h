#pragma once
// The office's Google connection: where its files and addresses are, the
// client credentials, the authorised user's token file, and the OAuth 2.0
// authorisation-code flow of an installed application (with PKCE).
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/web/json.h"

namespace novatrio::google {

// Full read-write access to the user's calendars.
inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr const char* kDefaultApiBase = "https://www.googleapis.com/calendar/v3";
inline constexpr const char* kCredentialsFileName = "google_calendar_credentials.json";
inline constexpr const char* kTokenFileName = "google_calendar_token.json";

struct CalendarSettings {
  std::filesystem::path credentials_file;
  std::filesystem::path token_file;
  std::string api_base = kDefaultApiBase;  // no trailing slash
  std::chrono::milliseconds timeout{20000};
};

// Both files in the installation's config folder (beside its app.yaml);
// the API base from `google.calendar_api_base` of the app.yaml in use.
CalendarSettings load_calendar_settings();
// Only the files' places, with the default API base (nothing is read).
CalendarSettings calendar_files();
// The API base a setting names: http(s) without query or fragment, the
// trailing slash dropped; nullopt when it is not such an address.
std::optional<std::string> api_base_from_setting(const std::string& value);

// A failure of the connection: a file that cannot be read, a refusal or an
// unreadable answer of Google. `what()` is Italian and holds no secret;
// `status` is the HTTP status of a refusal (0 otherwise).
class GoogleError : public std::runtime_error {
 public:
  explicit GoogleError(const std::string& message, long status = 0) : std::runtime_error(message), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The client credentials issued by Google (its client-secrets format, an
// "installed" or "web" client).
struct ClientSecrets {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;
};
// Throws GoogleError when the file is missing or not in that format.
ClientSecrets read_client_secrets(const std::filesystem::path& file);

// The authorised user's credentials, as Google's libraries keep them.
struct Token {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::optional<std::chrono::sys_seconds> expiry;  // UTC; none: never expires

  // True once `now` is within a minute of the expiry.
  bool expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

platform::Json token_to_json(const Token& t);
// Throws GoogleError when a required member is missing.
Token token_from_json(const platform::Json& j);
// nullopt when the file does not exist; GoogleError when it cannot be read.
std::optional<Token> read_token(const std::filesystem::path& file);
// Replaces the file whole (temporary file in the same folder, then rename),
// readable by its owner only.
void write_token(const std::filesystem::path& file, const Token& t);

// The start of an authorisation: the address to send the browser to, and
// the values the callback must meet again.
struct AuthStart {
  std::string url;
  std::string state;
  std::string code_verifier;
};
// A fresh random state and PKCE verifier; offline access, previously
// granted scopes included, consent prompt forced.
AuthStart begin_authorisation(const ClientSecrets& client, const std::string& redirect_uri);
// The S256 code challenge of a verifier.
std::string code_challenge(const std::string& verifier);

// Trades the authorisation code for a token; GoogleError when refused.
Token exchange_code(const ClientSecrets& client, const std::string& code, const std::string& code_verifier,
                    const std::string& redirect_uri, std::chrono::milliseconds timeout);
// Renews the access token with the refresh token; GoogleError when refused.
void refresh_token(Token& t, std::chrono::milliseconds timeout);

}  // namespace novatrio::google
