#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/core/system.h"
#include "testkit.h"

using platform::Json;
using namespace std::chrono_literals;

namespace {

#ifdef __APPLE__
const std::string kOpen = "open";
#else
const std::string kOpen = "xdg-open";
#endif

// Puts a recording launcher in place so nothing is ever opened.
class Desktop : public ::testing::Test {
 protected:
  Desktop() : saved_(novatrio::desktop_launcher()) {
    novatrio::set_desktop_launcher([this](const std::vector<std::string>& argv) {
      calls_.push_back(argv);
      if (fail_) throw std::runtime_error("No such file or directory");
    });
  }
  ~Desktop() override { novatrio::set_desktop_launcher(saved_); }

  novatrio::Launcher saved_;
  std::vector<std::vector<std::string>> calls_;
  bool fail_ = false;
  testkit::TempDir dir_;
};

Json answer(bool ok, const std::string& error = {}) {
  Json j = Json::object();
  j["ok"] = ok;
  if (!ok) j["error"] = error;
  return j;
}

bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST_F(Desktop, MissingFolderIsReportedWithoutLaunching) {
  auto missing = dir_.path() / "manca";
  EXPECT_EQ(novatrio::open_work_dir(missing).dump(),
            answer(false, "Cartella di lavoro inesistente: " + missing.string()).dump());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Desktop, OpensTheFolderInTheFileManager) {
  EXPECT_EQ(novatrio::open_work_dir(dir_.path()).dump(), answer(true).dump());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{kOpen, dir_.path().string()}));
}

TEST_F(Desktop, LaunchFailureIsReported) {
  fail_ = true;
  EXPECT_EQ(novatrio::open_work_dir(dir_.path()).dump(),
            answer(false, "Errore durante l'apertura della cartella: No such file or directory").dump());
}

TEST_F(Desktop, BrowserOpensTheAddressAndIgnoresFailures) {
  novatrio::open_browser("http://127.0.0.1:8000/");
  fail_ = true;
  EXPECT_NO_THROW(novatrio::open_browser("http://127.0.0.1:8000/x"));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{kOpen, "http://127.0.0.1:8000/"}));
}

TEST_F(Desktop, EmptyLauncherRestoresTheDefault) {
  novatrio::set_desktop_launcher({});
  ::setenv("NOVATRIO_NO_DESKTOP", "1", 1);
  // The default, switched off: a command that does not exist is not even tried.
  EXPECT_NO_THROW(novatrio::desktop_launcher()({"novatrio-no-such-command"}));
  ::unsetenv("NOVATRIO_NO_DESKTOP");
  EXPECT_THROW(novatrio::desktop_launcher()({"novatrio-no-such-command"}), std::runtime_error);
}

TEST(SpawnDetached, ReturnsAtOnceWithTheChildSilenced) {
  testkit::TempDir dir;
  auto done = dir.path() / "done";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  novatrio::spawn_detached(
      {"sh", "-c", "sleep 0.3; echo rumore; echo rumore >&2; read x; echo \"[$x]\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
       done.string()});
  auto returned = std::chrono::steady_clock::now() - start;
  bool finished = wait_for_file(done, 3s);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(returned, 200ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Standard input is /dev/null: the read sees end of file at once.
  EXPECT_EQ(testkit::read_file(done), "[]\n");
}

TEST(SpawnDetached, UnknownCommandThrowsTheSystemMessage) {
  try {
    novatrio::spawn_detached({"novatrio-no-such-command", "x"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  EXPECT_THROW(novatrio::spawn_detached({}), std::runtime_error);
}
