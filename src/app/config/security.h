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

  bool empty() const { return keys.empty(); }
  bool has(const std::string& key) const;
};

// Fills every missing security.* key of `file` (session key, stored-password
// key, the two passwords; the default admin e-mail) and rewrites the file
// whole with mode 0600, every other key kept. Nothing is written when
// nothing is missing. Throws ConfigError.
GeneratedSecurity ensure_security_settings(const std::filesystem::path& file);

// One console line per fact worth telling: where the new admin password is
// and which keys were created. Never prints a value.
void print_security_notice(const GeneratedSecurity& generated);

// The generators, from the secure random source.
std::string generate_session_key();          // url-safe, 64 characters
std::string generate_stored_password_key();  // 32 letters and digits
std::string generate_password();             // 16 letters and digits, each kind present

}  // namespace novatrio::config
