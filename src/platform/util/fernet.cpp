#include "platform/util/fernet.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/util/crypto.h"

namespace platform::util {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMac = 32;
// Tokens stamped later than this are refused when a TTL is checked.
constexpr std::int64_t kClockSkew = 60;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, std::string_view iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) return std::nullopt;
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;  // bad padding
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Fernet::Fernet(std::string_view key_base64) {
  auto raw = base64url_decode(key_base64);
  if (!raw || raw->size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  signing_key_ = raw->substr(0, 16);
  encryption_key_ = raw->substr(16, 16);
}

Fernet Fernet::from_raw_key(std::string_view raw32) {
  if (raw32.size() != 32) throw std::invalid_argument("Fernet key must be 32 bytes");
  Fernet f;
  f.signing_key_ = std::string(raw32.substr(0, 16));
  f.encryption_key_ = std::string(raw32.substr(16, 16));
  return f;
}

std::string Fernet::generate_key() { return base64url_encode(random_bytes(32)); }

std::string Fernet::encrypt(std::string_view plain) const { return encrypt_at(plain, unix_now(), random_bytes(16)); }

std::string Fernet::encrypt_at(std::string_view plain, std::int64_t unix_time, std::string_view iv) const {
  if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  auto cipher = aes_cbc(true, encryption_key_, iv, plain);
  if (!cipher) throw std::runtime_error("AES-128-CBC encryption failed");
  std::string token;
  token.reserve(kHeader + cipher->size() + kMac);
  token += static_cast<char>(kVersion);
  auto t = static_cast<std::uint64_t>(unix_time);
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((t >> shift) & 0xff);
  token += iv;
  token += *cipher;
  token += hmac_sha256(signing_key_, token);
  return base64url_encode(token);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const { return open(token, nullptr, 0); }

std::optional<std::string> Fernet::decrypt(std::string_view token, std::int64_t ttl_seconds, std::int64_t now) const {
  return open(token, &ttl_seconds, now);
}

std::optional<std::string> Fernet::open(std::string_view token, const std::int64_t* ttl, std::int64_t now) const {
  auto raw = base64url_decode(token);
  if (!raw || raw->size() < kHeader + kMac) return std::nullopt;
  const std::string& d = *raw;
  if (static_cast<unsigned char>(d[0]) != kVersion) return std::nullopt;
  std::string_view body(d.data(), d.size() - kMac);
  if (!constant_time_equal(hmac_sha256(signing_key_, body), std::string_view(d).substr(d.size() - kMac)))
    return std::nullopt;
  if (ttl) {
    std::uint64_t t = 0;
    for (int i = 1; i <= 8; ++i) t = t << 8 | static_cast<unsigned char>(d[static_cast<std::size_t>(i)]);
    auto stamped = static_cast<std::int64_t>(t);
    if (stamped + *ttl < now || stamped > now + kClockSkew) return std::nullopt;
  }
  std::string_view cipher = body.substr(kHeader);
  if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  return aes_cbc(false, encryption_key_, body.substr(9, 16), cipher);
}

}  // namespace platform::util
