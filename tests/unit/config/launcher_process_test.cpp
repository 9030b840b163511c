// The built program itself, started on a throw-away installation: what the
// console shows a newcomer and how start-up stops.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "temp_env.h"

namespace {

struct ProgramRun {
  std::string out;  // stdout and stderr together
  int exit_code = -1;
};

// Runs the program until `until` appears in its output (then stops it with
// SIGTERM) or it exits by itself; gives up after `limit`.
ProgramRun run_program(const std::string& until, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string exe = std::string(NOVATRIO_BINARY_DIR) + "/novatrio";
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("NOVATRIO_NO_DESKTOP", "1", 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ProgramRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the program closed its output: it ended
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!stopped && !until.empty() && r.out.find(until) != std::string::npos) {
      // Give the lines printed with it a moment, then stop.
      ::usleep(200 * 1000);
      ::kill(pid, SIGTERM);
      stopped = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

class LauncherProcessTest : public TempEnv {
protected:
  void SetUp() override {
    TempEnv::SetUp();
    if (!fs::exists(fs::path(NOVATRIO_BINARY_DIR) / "novatrio")) GTEST_SKIP() << "the novatrio program is not built";
    // The shipped default, on an ephemeral port, without the desktop browser.
    std::string text = read(fs::path(NOVATRIO_SOURCE_DIR) / "resources/app/config/app.yaml");
    replace_all(text, "port: 8000", "port: 0");
    replace_all(text, "open_browser: true", "open_browser: false");
    write(embedded_app(), text);
    fs::create_directory_symlink("app/config", res_ / "config");
  }
};

TEST_F(LauncherProcessTest, FirstStartNamesTheAdministratorAndWhereThePasswordIs) {
  const auto before = snapshot(res_);
  const ProgramRun first = run_program("Password dell'amministratore iniziale in:");
  const std::string listening = "Novatrio in ascolto su http://127.0.0.1:";
  const std::string sign_in = "[DEBUG] Primo accesso: email dell'amministratore iniziale: admin@novatrio.local\n"
                              "[DEBUG] Password dell'amministratore iniziale in: " +
                              installed().string() + " (security.initial_admin_password)\n";
  ASSERT_NE(first.out.find(sign_in), std::string::npos) << first.out;
  EXPECT_LT(first.out.find(listening), first.out.find(sign_in)) << "the hint comes after the address\n" << first.out;
  EXPECT_EQ(first.exit_code, 0) << first.out;

  const std::string file = read(installed());
  const auto at = file.find("initial_admin_password: ");
  ASSERT_NE(at, std::string::npos) << file;
  std::string password = file.substr(at + 24, file.find('\n', at) - at - 24);
  if (password.size() > 2 && password.front() == '"') password = password.substr(1, password.size() - 2);
  ASSERT_GE(password.size(), 16u);
  EXPECT_EQ(first.out.find(password), std::string::npos) << "the password was printed";
  EXPECT_EQ(snapshot(res_), before) << "the program folder was written";

  // Later starts say nothing about it.
  const ProgramRun second = run_program(listening);
  EXPECT_NE(second.out.find(listening), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Primo accesso"), std::string::npos) << second.out;
  EXPECT_EQ(read(installed()), file);
}

TEST_F(LauncherProcessTest, AFolderInPlaceOfTheFileStopsStartUp) {
  fs::create_directories(installed());
  const ProgramRun r = run_program("");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("Errore lettura configurazione: impossibile leggere " + installed().string() +
                       ": è una cartella, non un file"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("in ascolto"), std::string::npos) << r.out;
}
