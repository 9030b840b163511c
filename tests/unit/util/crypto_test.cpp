#include "platform/util/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace u = platform::util;

TEST(Sha256, NistVectors) {
  struct Case { std::string msg, hex; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::sha256_hex(c.msg), c.hex) << c.msg.size();
    EXPECT_EQ(u::sha256(c.msg), *u::hex_decode(c.hex));
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case { std::string key, data, hex; } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(u::hex_encode(u::hmac_sha256(c.key, c.data)), c.hex) << c.data;
  // An empty key is legal and differs from no HMAC at all.
  EXPECT_EQ(u::hmac_sha256("", "x").size(), 32u);
}

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(u::base64_encode(plain), enc);
    EXPECT_EQ(u::base64_decode(enc), plain);
    EXPECT_EQ(u::base64url_encode(plain), enc);
    std::string unpadded = enc.substr(0, enc.find('='));
    EXPECT_EQ(u::base64url_encode(plain, false), unpadded);
    EXPECT_EQ(u::base64url_decode(unpadded), plain) << unpadded;
    EXPECT_EQ(u::base64url_decode(enc), plain) << enc;
  }
}

TEST(Base64, AlphabetsDifferOnTheLastTwoSymbols) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(u::base64_encode(bytes), "+/+/");
  EXPECT_EQ(u::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(u::base64url_decode("-_-_"), bytes);
  EXPECT_EQ(u::base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(u::base64url_decode("+/+/"), std::nullopt);

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(u::base64_decode(u::base64_encode(all)), all);
  EXPECT_EQ(u::base64url_decode(u::base64url_encode(all, false)), all);
}

TEST(Base64, RefusesMalformedInput) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Z", "Zm9v!", "Zg==Zg==", "Zm 9v", "Zm9v\n", "=Zm9", "Zg==="})
    EXPECT_EQ(u::base64_decode(bad), std::nullopt) << bad;
  for (const char* bad : {"Z", "Zg=", "Zm9vY", "Zm9v!", "Zg==Zg", "Z===", "Zm9+"})
    EXPECT_EQ(u::base64url_decode(bad), std::nullopt) << bad;
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(u::hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(u::hex_decode("007FfF"), std::string("\x00\x7f\xff", 3));
  for (const char* bad : {"0", "0g", "zz", "12 4"}) EXPECT_EQ(u::hex_decode(bad), std::nullopt) << bad;
}

TEST(Tokens, LengthAlphabetAndUniqueness) {
  EXPECT_EQ(u::random_bytes(0), "");
  EXPECT_EQ(u::random_bytes(100).size(), 100u);

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = u::token_urlsafe(32);
    ASSERT_EQ(t.size(), 43u);  // as Python's secrets.token_urlsafe(32)
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(u::base64url_decode(t)->size(), 32u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(u::token_urlsafe(16).size(), 22u);

  std::string h = u::token_hex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Tokens, Uuid4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = u::uuid4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    std::string hex = id;
    std::erase(hex, '-');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConstantTimeEqual, Table) {
  struct Case { std::string a, b; bool eq; } cases[] = {
      {"", "", true},         {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "ab", false},   {"", "a", false},       {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(u::constant_time_equal(c.a, c.b), c.eq) << c.a << "|" << c.b;
}
