#pragma once
// Stored-password encryption: Fernet tokens under the installation's
// security.stored_password_key (its 32 bytes are the Fernet key).
#include <string>
#include <string_view>

namespace novatrio {

struct App;

// An empty text gives an empty text; otherwise a fresh token. Throws
// std::invalid_argument when the key is not 32 bytes.
std::string encrypt_text(std::string_view key32, std::string_view plain);
// An empty text, a malformed or damaged token, or one of another key all
// give an empty text; never throws.
std::string decrypt_text(std::string_view key32, std::string_view token);

// The same with the installation's key.
std::string encrypt_text(const App& app, std::string_view plain);
std::string decrypt_text(const App& app, std::string_view token);

}  // namespace novatrio
