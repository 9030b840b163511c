#include "platform/util/fernet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "platform/util/crypto.h"

namespace u = platform::util;
namespace fs = std::filesystem;

namespace {

// The published test vectors of the Fernet token format: one key, one
// plain text, the time and IV it was made with.
constexpr const char* kSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr const char* kPlain = "hello";
constexpr std::int64_t kMadeAt = 499162800;  // 1985-10-26T01:20:00-07:00

}  // namespace

TEST(FernetVectors, GenerateVectorIsReproduced) {
  std::string iv;
  for (int b = 0; b < 16; ++b) iv += static_cast<char>(b);
  EXPECT_EQ(u::Fernet(kSecret).encrypt_at(kPlain, kMadeAt, iv), kToken);
}

TEST(FernetVectors, VerifyVectorDecryptsWithinItsTtl) {
  u::Fernet f(kSecret);
  EXPECT_EQ(f.decrypt(kToken), kPlain);
  EXPECT_EQ(f.decrypt(kToken, 60, kMadeAt + 1), kPlain);
  EXPECT_EQ(f.decrypt(kToken, 60, kMadeAt + 61), std::nullopt);
}

TEST(FernetVectors, EveryInvalidVectorIsRefused) {
  const struct {
    const char* desc;
    const char* token;
  } cases[] = {
    {"incorrect mac",
     "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLE_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA=="},
    {"too short",
     "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BA=="},
    {"invalid base64",
     "%%%%AAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA=="},
    {"payload size not multiple of block size",
     "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BMeTZDT7Rwa9JDJ2Oji9qpn0b4Yy5GwlkJZVdqiFG-Ul"},
    {"payload padding error",
     "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0OD2F9vXhtlSApygZSE6tCiEr9O1HNXyJ6R2JN-YOFda154vQK8EU_SjbCdv3dSKrwzw=="},
    {"unknown version byte",
     "gQAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLKY7covSkDHw9ma-418Z5yfJ0bAi-R_TUVpW6VSXlO8JA=="},
    {"token written with another key",
     "gAAAAABrKCblYHe9RKSBt8dLH9lVxLVzYVLTjm75BZR6D1Xdh_a8r6be-V3qb85KlRYEG0Yb-Mk2fi6kLcJynM7U4S4hLiD9uQ=="},
  };
  u::Fernet f(kSecret);
  for (const auto& c : cases) EXPECT_EQ(f.decrypt(c.token), std::nullopt) << c.desc;
}

TEST(Fernet, RoundTripAndTamperingAndTtl) {
  u::Fernet f(u::Fernet::generate_key());
  for (std::string plain : {std::string(), std::string("x"), std::string("password è però €"), std::string(16, 'a'),
                            std::string(1000, '\0')}) {
    std::string token = f.encrypt(plain);
    EXPECT_EQ(f.decrypt(token), plain);
    // A flipped bit anywhere in the raw token breaks the MAC.
    std::string raw = *u::base64url_decode(token);
    raw[raw.size() / 2] ^= 1;
    EXPECT_EQ(f.decrypt(u::base64url_encode(raw)), std::nullopt);
  }
  std::string token = f.encrypt_at("t", 1000, std::string(16, '\x01'));
  EXPECT_EQ(f.decrypt(token, 60, 1060), "t");
  EXPECT_EQ(f.decrypt(token, 60, 1061), std::nullopt);
  EXPECT_EQ(f.decrypt(token, 60, 900), std::nullopt);  // from the future
  EXPECT_EQ(u::Fernet(u::Fernet::generate_key()).decrypt(token), std::nullopt);
  for (const char* garbage : {"", "abc", "gAAAAA", "!!!!", "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ"})
    EXPECT_EQ(f.decrypt(garbage), std::nullopt) << garbage;
}

TEST(Fernet, KeyMustBe32Base64Bytes) {
  EXPECT_THROW(u::Fernet("short"), std::invalid_argument);
  EXPECT_THROW(u::Fernet(u::base64url_encode(std::string(31, 'k'))), std::invalid_argument);
  EXPECT_THROW(u::Fernet::from_raw_key("k"), std::invalid_argument);
  // The raw form and the Base64 form of the same bytes are one key.
  std::string raw = "0123456789abcdef0123456789ABCDEF";
  std::string token = u::Fernet::from_raw_key(raw).encrypt("same");
  EXPECT_EQ(u::Fernet(u::base64url_encode(raw)).decrypt(token), "same");
}

// Interoperability with Python's `cryptography` package, both ways.
namespace {

const char* kPython = "/usr/bin/python3";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) out = "EXIT " + std::to_string(rc) + ": " + out;
  return out;
}

bool python_has_cryptography() {
  return fs::exists(kPython) &&
         run(std::string(kPython) + " -c 'import cryptography.fernet' 2>/dev/null && echo ok") == "ok\n";
}

// Runs a script with the key and arguments; returns its stdout.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = std::string(kPython) + " -c \"$(cat <<'PYEOF'\n" + script + "\nPYEOF\n)\"";
  for (const auto& a : args) cmd += " '" + a + "'";  // hex and base64url only: no quoting needed
  return run(cmd + " 2>&1");
}

}  // namespace

TEST(FernetPython, TokensCrossBothWays) {
  if (!python_has_cryptography()) GTEST_SKIP() << kPython << " with the cryptography package is not installed";
  std::string key = u::base64url_encode("0123456789abcdef0123456789ABCDEF");
  u::Fernet f(key);
  const std::vector<std::string> plains = {"", "segreto", "pàsswörd €", std::string(100, 'z'), "a\nb\tc"};

  // Ours -> theirs: Python prints the hex of each decrypted token.
  std::vector<std::string> args = {key};
  for (const auto& p : plains) args.push_back(f.encrypt(p));
  std::string got = python(
      "import sys\nfrom cryptography.fernet import Fernet\nf = Fernet(sys.argv[1].encode())\n"
      "for t in sys.argv[2:]:\n    print(f.decrypt(t.encode()).hex())",
      args);
  std::string expected;
  for (const auto& p : plains) expected += u::hex_encode(p) + "\n";
  EXPECT_EQ(got, expected);

  // Theirs -> ours: Python encrypts the hex-given texts.
  args = {key};
  for (const auto& p : plains) args.push_back(u::hex_encode(p).empty() ? "-" : u::hex_encode(p));
  std::string tokens = python(
      "import sys\nfrom cryptography.fernet import Fernet\nf = Fernet(sys.argv[1].encode())\n"
      "for h in sys.argv[2:]:\n    print(f.encrypt(bytes.fromhex('' if h == '-' else h)).decode())",
      args);
  std::istringstream lines(tokens);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, plains.size()) << tokens;
    EXPECT_EQ(f.decrypt(line), plains[i]) << line;
    ++i;
  }
  EXPECT_EQ(i, plains.size()) << tokens;
}
