#pragma once
// Fernet tokens: version 0x80, 64-bit big-endian time, 16-byte IV,
// AES-128-CBC ciphertext (PKCS#7), HMAC-SHA256 over all of it; the whole
// token as URL-safe Base64 with padding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

class Fernet {
 public:
  // key: 32 bytes as URL-safe Base64 (44 characters, padding optional).
  // Throws std::invalid_argument for anything else.
  explicit Fernet(std::string_view key_base64);
  // The 32 raw bytes: signing key, then encryption key.
  static Fernet from_raw_key(std::string_view raw32);

  // A token for the bytes, stamped with the current time and a random IV.
  std::string encrypt(std::string_view plain) const;
  // Deterministic form for known-answer checks: the IV must be 16 bytes.
  std::string encrypt_at(std::string_view plain, std::int64_t unix_time, std::string_view iv) const;

  // The plain bytes, or nullopt when the token is malformed, damaged, of
  // another key or version. With ttl_seconds, also nullopt when the token
  // is older than that at `now` (or stamped too far in the future).
  std::optional<std::string> decrypt(std::string_view token) const;
  std::optional<std::string> decrypt(std::string_view token, std::int64_t ttl_seconds, std::int64_t now) const;

  // A fresh random key in its Base64 form.
  static std::string generate_key();

 private:
  Fernet() = default;
  std::optional<std::string> open(std::string_view token, const std::int64_t* ttl, std::int64_t now) const;
  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace platform::util
