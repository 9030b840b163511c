#include "platform/util/fernet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/util/crypto.h"

namespace u = platform::util;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path fernet_fixtures() { return fs::path(NOVATRIO_FIXTURES_DIR) / "fernet"; }

std::optional<json> load(const std::string& name) {
  std::ifstream in(fernet_fixtures() / name);
  if (!in) return std::nullopt;
  return json::parse(in);
}

// "1985-10-26T01:20:00-07:00" as Unix seconds.
std::int64_t parse_rfc3339(const std::string& s) {
  std::tm tm{};
  int off_h = 0, off_m = 0;
  char sign = '+';
  std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec, &sign, &off_h, &off_m);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t offset = (off_h * 3600 + off_m * 60) * (sign == '-' ? -1 : 1);
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

#define REQUIRE_FIXTURE(var, name)                                                                  \
  auto var = load(name);                                                                            \
  if (!var) GTEST_SKIP() << "Fernet fixtures not found in " << fernet_fixtures() << " (" << name << ")"

}  // namespace

TEST(FernetFixtures, GenerateVectorIsReproduced) {
  REQUIRE_FIXTURE(cases, "generate.json");
  for (const auto& c : *cases) {
    std::string iv;
    for (int b : c["iv"]) iv += static_cast<char>(b);
    u::Fernet f(c["secret"].get<std::string>());
    EXPECT_EQ(f.encrypt_at(c["src"].get<std::string>(), parse_rfc3339(c["now"]), iv), c["token"].get<std::string>());
  }
}

TEST(FernetFixtures, VerifyVectorDecrypts) {
  REQUIRE_FIXTURE(cases, "verify.json");
  for (const auto& c : *cases) {
    u::Fernet f(c["secret"].get<std::string>());
    std::string token = c["token"];
    EXPECT_EQ(f.decrypt(token), c["src"].get<std::string>());
    EXPECT_EQ(f.decrypt(token, c["ttl_sec"].get<std::int64_t>(), parse_rfc3339(c["now"])),
              c["src"].get<std::string>());
  }
}

TEST(FernetFixtures, EveryInvalidVectorIsRefused) {
  REQUIRE_FIXTURE(cases, "invalid.json");
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    u::Fernet f(c["secret"].get<std::string>());
    EXPECT_EQ(f.decrypt(c["token"].get<std::string>()), std::nullopt) << c["desc"];
  }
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
