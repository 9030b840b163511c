#pragma once
// The values each installation chooses for itself: generated on first start
// and kept in the application's configuration file.
#include <filesystem>
#include <string>
#include <vector>

namespace novatrio::config {

struct GeneratedSecurity {
  std::filesystem::path file;
  std::vector<std::string> keys;  // keys written, e.g. "initial_admin_password"
  std::string admin_email;        // security.initial_admin_email as the file now holds it

  bool empty() const { return keys.empty(); }
  bool has(const std::string& key) const;
};

// A document's text with every missing security.* key filled in (see
// below), and what was made. A document without the section keeps its text
// and gets the section appended; otherwise it is written anew. `file` only
// names it in messages. Throws ConfigError.
struct SecuredText {
  std::string text;
  GeneratedSecurity generated;
};
SecuredText fill_security(const std::string& text, const std::filesystem::path& file);

// Fills every missing security.* key of `file` (session key, stored-password
// key, the two passwords; the default admin e-mail) and rewrites the file
// whole with mode 0600, every other key kept. Nothing is written when
// nothing is missing. Throws ConfigError.
GeneratedSecurity ensure_security_settings(const std::filesystem::path& file);

// The generated keys whose loss costs an installation something (stored
// passwords no longer readable, sign-ins ended, passwords no one was told):
// all but the administrator's e-mail, which has a default.
bool is_secret_key(const std::string& key);

// The console line naming the keys created and their file. Never prints a value.
void print_security_notice(const GeneratedSecurity& generated);

// When the initial administrator's password was just made: its e-mail and
// the file and key holding the password (never the password itself).
void print_first_sign_in(const GeneratedSecurity& generated);

// The generators, from the secure random source.
std::string generate_session_key();          // url-safe, 64 characters
std::string generate_stored_password_key();  // 32 letters and digits
std::string generate_password();             // 16 letters and digits, each kind present

}  // namespace novatrio::config
