// The schema of a fresh database is deliberate: it is compared with the
// checked-in expected_schema.sql, so that no table, column, key, index or
// trigger changes by accident (an existing database would not follow it
// without a migration).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_fixture.h"

using apptest::AppFixture;

namespace {

const std::filesystem::path kExpected = std::filesystem::path(NOVATRIO_SOURCE_DIR) / "tests" / "app" / "expected_schema.sql";

// One line per object, "<sql>;", whitespace runs made one space, sorted.
std::vector<std::string> schema_lines(platform::sql::Session& db) {
  std::vector<std::string> out;
  for (const auto& r : db.query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL")) {
    std::string line;
    for (char c : r.get<std::string>(0)) {
      bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (!space) line += c;
      else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line + ";");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("--", 0) != 0) out.push_back(line);
  return out;
}

std::string missing_from(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto& line : a)
    if (!std::binary_search(b.begin(), b.end(), line)) out += "  " + line + "\n";
  return out.empty() ? "  (none)\n" : out;
}

}  // namespace

TEST(Schema, FreshDatabaseMatchesTheExpectedFile) {
  AppFixture f;
  auto db = f.db();
  std::vector<std::string> actual = schema_lines(db);
  if (std::getenv("NOVATRIO_UPDATE_SCHEMA")) {
    std::ofstream out(kExpected, std::ios::trunc);
    out << "-- The schema of a fresh database, one object per line, sorted (tests/app/core/schema_test.cpp).\n";
    for (const auto& line : actual) out << line << "\n";
    GTEST_SKIP() << "wrote " << kExpected;
  }
  ASSERT_TRUE(std::filesystem::exists(kExpected)) << kExpected << " is missing";
  std::vector<std::string> expected = file_lines(kExpected);
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(actual == expected)
      << "The schema of a fresh database differs from " << kExpected << ".\n"
      << "New or changed here:\n" << missing_from(actual, expected) << "Expected but gone:\n"
      << missing_from(expected, actual)
      << "If the change is deliberate, give existing databases a migration (init_db never alters a table),\n"
      << "then regenerate the file and commit it:\n"
      << "  NOVATRIO_UPDATE_SCHEMA=1 build/tests/test_app --gtest_filter='Schema.*'\n";
}
