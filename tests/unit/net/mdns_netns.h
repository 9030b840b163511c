#pragma once
// Multicast tests run only inside a private network namespace made here:
// the test binary runs itself again under `unshare`, with only the current
// test selected and loopback set up to carry multicast. Nothing a test in
// there sends can reach the machine's real network.
//
//   TEST(Suite, Name) {
//     NOVATRIO_IN_PRIVATE_NETWORK();
//     ... runs only inside the namespace ...
//   }
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace netns_test {

inline const char* kParentEnv = "NOVATRIO_NETNS_PARENT";
inline const char* kSetup =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

inline std::string netns_id() {
  struct stat st{};
  if (::stat("/proc/self/ns/net", &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

inline int shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string out;
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The unshare flags that work here, or empty with the reason.
inline std::string unshare_flags(std::string& why) {
  for (const char* flags : {"-rn", "-n"}) {
    std::string out;
    if (shell(std::string("unshare ") + flags + " sh -c " + quote(kSetup), &out) == 0) return flags;
    why = out;
  }
  return {};
}

struct Entered {
  bool inside = false;
  std::string skip;  // non-empty: skip the test with this reason
};

inline Entered enter_private_network() {
  Entered e;
  if (const char* parent = std::getenv(kParentEnv)) {
    // Inside: make sure this really is another namespace before any packet goes out.
    if (netns_id().empty() || netns_id() == parent) {
      ADD_FAILURE() << "not inside a private network namespace";
      return e;
    }
    e.inside = true;
    return e;
  }
  std::string why;
  const std::string flags = unshare_flags(why);
  if (flags.empty()) {
    e.skip = "cannot make a private network namespace (unshare -rn / unshare -n with iproute2): " + why;
    return e;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string inner = std::string(kSetup) + " && exec \"$0\" \"$@\"";
  const std::string command = "env " + std::string(kParentEnv) + "=" + quote(netns_id()) + " timeout 200 unshare " +
                              flags + " sh -c " + quote(inner) + " " + quote(self) + " " +
                              quote("--gtest_filter=" + filter) + " --gtest_color=no";
  std::string out;
  const int rc = shell(command, &out);
  if (rc != 0) {
    ADD_FAILURE() << "inside the private network namespace (exit " << rc << "):\n" << out;
  } else if (auto at = out.find("[  SKIPPED ]"); at != std::string::npos) {
    e.skip = "skipped inside the private network namespace:\n" + out.substr(0, at);
  } else {
    std::cout << out;
  }
  return e;
}

// A peer program with its standard output read line by line; killed and
// reaped when destroyed.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line of output; nothing when none came in time or the peer ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[1024];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for a line equal to `wanted`; false when it did not come in time.
  bool wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      if (*l == wanted) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// Commands that change the private network: empty when they ran, else what
// went wrong.
inline std::string run(const std::string& commands) {
  std::string out;
  const int rc = netns_test::shell(commands, &out);
  return rc == 0 ? std::string() : "`" + commands + "` failed (" + std::to_string(rc) + "): " + out;
}

// As on a real machine, loopback carries no multicast: the office
// interface (one end of a veth pair; its peer takes no part) is the only
// way out, so a send through an address it lost has nowhere else to go.
inline const char* const kVethPair = "ip link add v0 type veth peer name v1";
inline const char* const kOfficeInterface =
    "ip route del 224.0.0.0/4 dev lo && ip link set lo multicast off && ip link set v1 multicast off && "
    "ip link set v1 up && ip link set v0 up && ip addr add 10.77.0.1/24 dev v0 && "
    "ip route add 224.0.0.0/4 dev v0";
// A new lease: the old address goes, another comes.
inline const char* const kNewLease =
    "ip addr flush dev v0 && ip addr add 10.77.0.2/24 dev v0 && ip route replace 224.0.0.0/4 dev v0";

inline const char* kPython = "/usr/bin/python3";

// Empty when Debian's python3 with zeroconf is there; else why not.
inline std::string zeroconf_missing() {
  if (!std::filesystem::exists(kPython)) return "/usr/bin/python3 is not installed";
  if (shell(std::string(kPython) + " -c 'import zeroconf'") != 0) return "python3-zeroconf is not installed";
  return {};
}

}  // namespace netns_test

#define NOVATRIO_IN_PRIVATE_NETWORK()                                   \
  do {                                                                  \
    const auto novatrio_netns_ = ::netns_test::enter_private_network(); \
    if (!novatrio_netns_.skip.empty()) GTEST_SKIP() << novatrio_netns_.skip; \
    if (!novatrio_netns_.inside) return;                                \
  } while (0)
