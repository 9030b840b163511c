#include "app/core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace novatrio {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

// A new 0600 file, removed again unless the work on it completes.
class NewFile {
 public:
  explicit NewFile(const fs::path& p) : path_(p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail("cannot create", p);
  }
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", path_);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void finish() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot write", path_);
    done_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace

void create_private_directories(const fs::path& dir) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", so_far);
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
}

void write_private_file(const fs::path& dest, std::string_view bytes) {
  NewFile out(dest);
  out.write(bytes.data(), bytes.size());
  out.finish();
}

void copy_to_private_file(const fs::path& source, const fs::path& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot read", source);
  try {
    NewFile out(dest);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", source);
      if (n == 0) break;
      out.write(buf, static_cast<std::size_t>(n));
    }
    out.finish();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

}  // namespace novatrio
