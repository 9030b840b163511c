#pragma once
// Random tokens, base64/hex, SHA-256 and HMAC. Bytes travel in std::string.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

// Cryptographically secure bytes (OpenSSL RAND_bytes); throws std::runtime_error on failure.
std::string random_bytes(std::size_t n);
// nbytes random bytes as unpadded base64url (about 1.3 characters per byte).
std::string token_urlsafe(std::size_t nbytes = 32);
// nbytes random bytes as lowercase hex (two characters per byte).
std::string token_hex(std::size_t nbytes = 32);
// A random version-4 UUID in its 36-character lowercase form.
std::string uuid4();

std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);  // either case

// Standard alphabet with padding. Decoding requires correct padding and
// refuses any character outside the alphabet (no whitespace either).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ('-', '_'). Decoding accepts the text with or without padding.
std::string base64url_encode(std::string_view bytes, bool padding = true);
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// Compares in time independent of where the inputs differ (the length may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace platform::util
