/*
 * Checks two path functions against tables of inputs: normalize_request_path on raw request
 * targets and safe_join on relative paths under a real directory. In both, an accepted input must
 * give one exact result and a refused one must give nullopt. The first works on strings alone,
 * while the second runs on a fixture that builds a temporary tree with symlinks before each test
 * and removes it afterwards.
 */
#include "platform/http/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace platform::http {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeRequestPath, Table) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  // The query is cut off before segments are judged, so the .. in /cerca?q=a/../b#top does no harm
  // and /cerca remains. Dot segments are judged after decoding, so %2e%2e is refused like a plain
  // .., whereas /%252e%252e/x decodes once to the literal text %2e%2e and is accepted. A malformed
  // escape such as %zz stays as it is.
  const Case cases[] = {
      {"/", "/"},
      {"/static/app.css", "/static/app.css"},
      {"/pratiche/12/", "/pratiche/12/"},
      {"//static///app.css", "/static/app.css"},
      {"/cerca?q=a/../b#top", "/cerca"},
      {"/doc/perizia%20%C3%A8.pdf", "/doc/perizia \xC3\xA8.pdf"},
      {"/a+b/100%/%zz", "/a+b/100%/%zz"},
      {"/%252e%252e/x", "/%2e%2e/x"},  // decoded once only
      {"/a/.../b", "/a/.../b"},
      {"/..", std::nullopt},
      {"/static/../etc/passwd", std::nullopt},
      {"/static/./app.css", std::nullopt},
      {"/static/%2e%2e/secret", std::nullopt},
      {"/static/%2E%2e/", std::nullopt},
      {"/static/.%2e", std::nullopt},
      {"/static/%2e", std::nullopt},
      {"/a%2fb", std::nullopt},
      {"/a%2F..%2Fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%00.txt", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a%0d%0aX", std::nullopt},
      {"/bad%FF", std::nullopt},
      {"static/app.css", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_request_path(c.raw), c.expected) << c.raw;
}

class SafeJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "http-safejoin-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, so root_ may be set from it only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    base_ = root_ / "public";
    fs::create_directories(base_ / "css");
    fs::create_directories(root_ / "private");
    std::ofstream(base_ / "css" / "app.css") << "body{}";
    std::ofstream(root_ / "private" / "secret.txt") << "no";
    fs::create_directory_symlink(root_ / "private", base_ / "escape");
    fs::create_symlink(root_ / "private" / "secret.txt", base_ / "secret-link.txt");
    fs::create_directory_symlink(base_ / "css", base_ / "styles");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, base_;
};

TEST_F(SafeJoin, StaysInsideBase) {
  // Results come back with symlinks resolved, so the expected base is resolved too; otherwise a
  // temporary directory that is itself behind a symlink would fail the accepted rows.
  const fs::path base = fs::canonical(base_);
  struct Case {
    std::string relative;
    std::optional<fs::path> expected;
  };
  // The target need not exist, as css/missing.css shows. Any .. is refused, even css/.. which
  // would land on the base itself.
  const Case cases[] = {
      {"css/app.css", base / "css" / "app.css"},
      {"./css//app.css", base / "css" / "app.css"},
      {"css/missing.css", base / "css" / "missing.css"},
      {"styles/app.css", base / "css" / "app.css"},  // symlink within base
      {"", base},
      {"../private/secret.txt", std::nullopt},
      {"css/../../private/secret.txt", std::nullopt},
      {"css/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"escape/secret.txt", std::nullopt},
      {"escape", std::nullopt},
      {"secret-link.txt", std::nullopt},
      {"css\\app.css", std::nullopt},
      {std::string("css/a\0b", 7), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_join(base_, c.relative), c.expected) << c.relative;
}

TEST_F(SafeJoin, BaseGivenWithTrailingSlashOrSymlink) {
  const fs::path css = fs::canonical(base_ / "css");
  EXPECT_EQ(safe_join(base_.string() + "/", "css/app.css"), css / "app.css");
  // The base itself may be reached through a symlink.
  EXPECT_EQ(safe_join(base_ / "styles", "app.css"), css / "app.css");
  // A sibling whose name starts like the base is still outside it.
  fs::create_directories(root_ / "public2");
  // The link resolves to root_/public2, whose text begins with root_/public. Comparing the two as
  // plain strings would accept it; comparing whole path components does not.
  fs::create_directory_symlink(root_ / "public2", base_ / "css" / "twin");
  EXPECT_FALSE(safe_join(base_, "css/twin"));
  EXPECT_FALSE(safe_join(base_, "css/twin/x.txt"));
}

}  // namespace
}  // namespace platform::http
