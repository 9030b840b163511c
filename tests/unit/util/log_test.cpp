#include "platform/util/log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace u = platform::util;

namespace {

TEST(Log, LevelsCarryTheirPrefixes) {
  struct Case {
    u::LogLevel level;
    std::string line;
  } cases[] = {
      {u::LogLevel::debug, "[DEBUG] x\n"},
      {u::LogLevel::info, "[INFO] x\n"},
      {u::LogLevel::warning, "[WARNING] x\n"},
      {u::LogLevel::error, "[ERROR] x\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    u::log(c.level, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// Long lines from many threads at once: each comes out whole.
TEST(Log, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) u::log_info(std::string(3000, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::istringstream out(testing::internal::GetCapturedStdout());
  int lines = 0;
  for (std::string line; std::getline(out, line); ++lines) {
    ASSERT_EQ(line.size(), 3007u);
    EXPECT_EQ(std::set<char>(line.begin() + 7, line.end()).size(), 1u) << lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Log, ASinkTakesTheLinesUntilReplaced) {
  std::vector<std::pair<u::LogLevel, std::string>> got;
  u::set_log_sink([&](u::LogLevel level, std::string_view line) { got.emplace_back(level, line); });
  testing::internal::CaptureStdout();
  u::log_warning("uno");
  u::log_line(u::LogLevel::error, "[CHAT] due");
  auto previous = u::set_log_sink({});
  u::log_debug("tre");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DEBUG] tre\n");
  ASSERT_TRUE(previous);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::pair(u::LogLevel::warning, std::string("[WARNING] uno")));
  EXPECT_EQ(got[1], std::pair(u::LogLevel::error, std::string("[CHAT] due")));
}

}  // namespace
