#pragma once
// A throw-away installation: NOVATRIO_HOME and NOVATRIO_RESOURCES point into
// a fresh temporary folder for the duration of one test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

class TempEnv : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "novatrio-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    res_ = root_ / "res";
    fs::create_directories(home_);
    fs::create_directories(res_ / "app" / "config");
    ::setenv("NOVATRIO_HOME", home_.c_str(), 1);
    ::setenv("NOVATRIO_RESOURCES", res_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOVATRIO_HOME");
    ::unsetenv("NOVATRIO_RESOURCES");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The three places the readers look.
  fs::path embedded_app() const { return res_ / "app" / "config" / "app.yaml"; }
  fs::path embedded_alt() const { return res_ / "config" / "app.yaml"; }
  fs::path installed() const { return home_ / "config" / "app.yaml"; }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  // Every entry below `dir` (links not followed) with its kind, mode and
  // bytes: equal snapshots mean nothing there was written.
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const auto st = e.symlink_status();
      std::string what = std::to_string(static_cast<int>(st.type())) + " " +
                         std::to_string(static_cast<unsigned>(st.permissions())) + " ";
      if (fs::is_regular_file(st)) what += read(e.path());
      if (fs::is_symlink(st)) what += fs::read_symlink(e.path()).string();
      out[fs::relative(e.path(), dir).string()] = what;
    }
    return out;
  }

  fs::path root_, home_, res_;
};
