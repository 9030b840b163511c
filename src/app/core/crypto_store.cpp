#include "app/core/crypto_store.h"

#include "app/core/app.h"
#include "platform/util/fernet.h"

namespace novatrio {

std::string encrypt_text(std::string_view key32, std::string_view plain) {
  if (plain.empty()) return {};
  return platform::util::Fernet::from_raw_key(key32).encrypt(plain);
}

std::string decrypt_text(std::string_view key32, std::string_view token) {
  if (token.empty() || key32.size() != 32) return {};
  try {
    return platform::util::Fernet::from_raw_key(key32).decrypt(token).value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

std::string encrypt_text(const App& app, std::string_view plain) {
  return encrypt_text(app.settings.security.stored_password_key, plain);
}

std::string decrypt_text(const App& app, std::string_view token) {
  return decrypt_text(app.settings.security.stored_password_key, token);
}

}  // namespace novatrio
