#include "platform/pdf/pdf.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace platform::pdf {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A private folder per render, removed on every way out.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& parent) {
    std::error_code ec;
    fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
    if (base.empty()) base = "/tmp";
    std::string tmpl = (base / "novatrio-pdf-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw PdfError("cannot create a temporary folder in " + base.string() + ": " + errno_text(errno));
    }
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The child runs in its own process group so that a kill also reaches
// anything it started (a wrapper script's children would otherwise keep
// the stderr pipe open). The destructor makes sure nothing is left behind
// when an exception leaves early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // True once the child has been reaped; `status` then holds its wait status.
  bool poll_exit(int& status) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_pid_ = pid_;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // After reaping: a group member still alive would hold the pipe open.
  void kill_stragglers() const {
    if (reaped_pid_ > 0) ::kill(-reaped_pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  pid_t reaped_pid_ = -1;
};

// Names are compared without case: urllib reads both spellings.
bool is_proxy_variable(std::string_view entry) {
  static constexpr std::string_view names[] = {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy",
                                               "no_proxy"};
  auto eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  for (auto n : names) {
    if (name.size() != n.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == n[i];
    }
    if (same) return true;
  }
  return false;
}

// The parent's environment, with every proxy pointed at a closed loopback
// port: remote fetches from the page fail at once, nothing leaves the host.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!is_proxy_variable(*e)) env.emplace_back(*e);
  }
  constexpr const char* dead = "http://127.0.0.1:9";
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "FTP_PROXY", "ALL_PROXY"}) {
    env.push_back(std::string(name) + "=" + dead);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The last few non-empty lines: for a Python traceback that is the
// exception itself, for WeasyPrint's own messages the latest ones.
std::string summarize_stderr(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    auto e = line.find_last_not_of(" \t\r");
    lines.push_back(line.substr(b, e - b + 1));
  }
  std::string out;
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += "; ";
    out += lines[i];
  }
  constexpr std::size_t max_len = 1000;
  if (out.size() > max_len) out = out.substr(out.size() - max_len);
  return out;
}

struct RunResult {
  int status = 0;
  std::string err;
};

// What the child is given: stdin and stdout on /dev/null, stderr into the
// pipe, and none of the server's sockets and files.
class SpawnActions {
public:
  explicit SpawnActions(int stderr_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, stderr_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
};

// Its own process group, no blocked signals, and the default action for
// the ones a server usually ignores (ignored signals survive exec).
class SpawnAttributes {
public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &empty_mask);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

private:
  posix_spawnattr_t attr_;
};

pid_t spawn(const fs::path& program, std::vector<std::string> args, int stderr_fd) {
  SpawnActions actions(stderr_fd);
  SpawnAttributes attr;
  std::string program_str = program.string();
  args.insert(args.begin(), program_str);
  auto argv = c_strings(args);
  auto env_strings = child_environment();
  auto envp = c_strings(env_strings);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_str.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw PdfError("cannot start " + program_str + ": " + errno_text(rc));
  return pid;
}

// Appends what the pipe holds now, keeping only the tail; false at end of file.
bool drain(int fd, std::string& err) {
  constexpr std::size_t max_err = 64 * 1024;  // the tail is what matters
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      err.append(buf, static_cast<std::size_t>(n));
      if (err.size() > max_err) err.erase(0, err.size() - max_err);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN: nothing more for now
  }
}

// Waits a short slice for stderr, or just sleeps once the pipe is closed:
// the child may exit while a grandchild keeps the pipe. Whether it is
// still open.
bool wait_slice(int fd, bool pipe_open, std::chrono::steady_clock::duration left, std::string& err) {
  auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  int wait_ms = static_cast<int>(std::min<long long>(left_ms, pipe_open ? 100 : 10));
  if (!pipe_open) {
    ::poll(nullptr, 0, wait_ms);
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) > 0) return drain(fd, err);
  return true;
}

// Collects stderr until the child exits; false when the deadline comes first.
bool wait_for_exit(Child& child, int fd, std::chrono::steady_clock::time_point deadline, RunResult& result) {
  bool pipe_open = true;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pipe_open = wait_slice(fd, pipe_open, deadline - now, result.err);
    if (child.poll_exit(result.status)) break;
  }
  if (pipe_open) {
    drain(fd, result.err);
    child.kill_stragglers();
  }
  return true;
}

RunResult run_program(const fs::path& program, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw PdfError("cannot create a pipe: " + errno_text(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  Child child(spawn(program, std::move(args), write_end.get()));
  write_end.reset();  // end of file then comes when the child's copy closes
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  RunResult result;
  if (!wait_for_exit(child, read_end.get(), deadline, result)) {
    child.kill_group();
    throw PdfError(program.filename().string() + " timed out after " + std::to_string(timeout.count()) + " ms");
  }
  return result;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<fs::path> find_weasyprint(const std::optional<fs::path>& configured) {
  if (configured) {
    if (is_executable_file(*configured)) return *configured;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  std::string_view rest(path_env);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty entry would mean the working directory: not trusted.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(std::string(dir)) / "weasyprint";
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string directory_file_url(const fs::path& dir) {
  std::string p = fs::absolute(dir).lexically_normal().generic_string();
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  if (out.back() != '/') out += '/';
  return out;
}

WeasyPrintRenderer::WeasyPrintRenderer(WeasyPrintOptions options)
    : options_(std::move(options)), program_(find_weasyprint(options_.program)) {}

std::string WeasyPrintRenderer::render(const std::string& html, const fs::path& base_dir) {
  if (!program_) {
    throw PdfError(options_.program ? "weasyprint not found or not executable at " + options_.program->string()
                                    : std::string("weasyprint not found on PATH"));
  }
  std::error_code ec;
  if (!base_dir.empty() && !fs::is_directory(base_dir, ec)) {
    throw PdfError("base folder for the PDF does not exist: " + base_dir.string());
  }

  ScratchDir scratch(options_.temp_dir);
  const fs::path in = scratch.path() / "in.html";
  const fs::path out = scratch.path() / "out.pdf";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(html.data(), static_cast<std::streamsize>(html.size()));
    f.close();
    if (!f) throw PdfError("cannot write " + in.string());
  }

  std::vector<std::string> args = {
      "--encoding", "utf-8", "--base-url", directory_file_url(base_dir.empty() ? scratch.path() : base_dir),
      in.string(),  out.string()};
  RunResult r = run_program(*program_, std::move(args), options_.timeout);

  const std::string name = program_->filename().string();
  std::string detail = summarize_stderr(r.err);
  if (WIFSIGNALED(r.status)) {
    throw PdfError(name + " was killed by signal " + std::to_string(WTERMSIG(r.status)) +
                   (detail.empty() ? "" : ": " + detail));
  }
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
    throw PdfError(name + " failed with exit status " + std::to_string(WEXITSTATUS(r.status)) +
                   (detail.empty() ? "" : ": " + detail));
  }
  std::string pdf = read_file(out);
  if (pdf.compare(0, 5, "%PDF-") != 0) {
    throw PdfError(name + " produced no PDF" + (detail.empty() ? "" : ": " + detail));
  }
  return pdf;
}

}  // namespace platform::pdf
