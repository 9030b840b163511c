#include "platform/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::zip {

namespace {

std::string error_text(zip_error_t* e) {
  std::string s = zip_error_strerror(e);
  zip_error_fini(e);
  return s;
}

zip_t* Z(void* p) { return static_cast<zip_t*>(p); }
zip_source_t* S(void* p) { return static_cast<zip_source_t*>(p); }

[[noreturn]] void fail_archive(void* za, const std::string& what) {
  throw Error(what + ": " + zip_strerror(Z(za)));
}

// Reads an open entry chunk by chunk into `sink`, stopping past max_bytes.
template <class Sink>
void pump(zip_file_t* f, std::uint64_t max_bytes, const std::string& name, Sink&& sink) {
  char buf[64 * 1024];
  std::uint64_t total = 0;
  while (true) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = zip_file_strerror(f);
      zip_fclose(f);
      throw Error("cannot read " + name + ": " + msg);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) {
      zip_fclose(f);
      throw Error(name + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    sink(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
}

}  // namespace

// ---- Sources of add_file

struct Writer::ProgressState {
  std::function<void(const Progress&)> callback;
  Progress done;
  std::uint64_t reported_bytes = 0;
  void report() {
    reported_bytes = done.bytes;
    if (callback) callback(done);
  }
};

// A file opened only when libzip comes to it, so that an archive of
// thousands of files holds one descriptor and one buffer at a time.
struct Writer::FileSource {
  std::filesystem::path path;
  std::string name;
  std::time_t mtime = 0;
  ProgressState* progress = nullptr;
  std::int64_t index = -1;
  int fd = -1;
  bool vanished = false;  // gone when libzip came to open it
  bool failed = false;    // could not be opened or read
  bool dropped = false;   // deleted from the archive for that
  zip_error_t error;

  FileSource() { zip_error_init(&error); }
  ~FileSource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  zip_int64_t fail(int code, int sys) {
    failed = true;
    zip_error_set(&error, code, sys);
    return -1;
  }

  zip_int64_t open_file() {
    if (fd >= 0) ::close(fd);
    // Non-blocking: a pipe put in the file's place must not stall the archive.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      vanished = errno == ENOENT || errno == ENOTDIR;
      return fail(ZIP_ER_OPEN, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ZIP_ER_OPEN, errno);
    if (!S_ISREG(st.st_mode)) return fail(ZIP_ER_OPEN, EINVAL);
    return 0;
  }

  zip_int64_t read_some(void* data, zip_uint64_t len) {
    ssize_t n;
    do n = ::read(fd, data, len);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(ZIP_ER_READ, errno);
    progress->done.bytes += static_cast<std::uint64_t>(n);
    if (progress->done.bytes - progress->reported_bytes >= (8u << 20)) progress->report();
    return n;
  }

  zip_int64_t close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ++progress->done.files;
    progress->report();
    return 0;
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& f = *static_cast<FileSource*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        return f.open_file();
      case ZIP_SOURCE_READ:
        return f.read_some(data, len);
      case ZIP_SOURCE_CLOSE:
        return f.close_file();
      case ZIP_SOURCE_STAT: {
        // No size: it is whatever the file holds when read.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &f.error);
        if (!st) return -1;
        zip_stat_init(st);
        st->mtime = f.mtime;
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&f.error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;  // owned by the Writer
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&f.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// ---- Reader

Reader Reader::open_file(const std::filesystem::path& path) {
  Reader r;
  int code = 0;
  r.za_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!r.za_) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    throw Error("cannot open " + path.string() + ": " + error_text(&e));
  }
  r.load_entries();
  return r;
}

Reader Reader::from_bytes(std::string bytes) {
  // libzip takes an empty buffer for an empty archive; no file is that.
  if (bytes.empty()) throw Error("not a ZIP archive: no data");
  Reader r;
  r.bytes_ = std::make_unique<std::string>(std::move(bytes));
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_buffer_create(r.bytes_->data(), r.bytes_->size(), 0, &e);
  if (!src) throw Error("cannot read archive: " + error_text(&e));
  r.za_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &e);
  if (!r.za_) {
    zip_source_free(src);
    throw Error("not a ZIP archive: " + error_text(&e));
  }
  zip_error_fini(&e);
  r.load_entries();
  return r;
}

Reader::Reader(Reader&& o) noexcept
    : bytes_(std::move(o.bytes_)), za_(o.za_), entries_(std::move(o.entries_)) {
  o.za_ = nullptr;
}

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (za_) zip_discard(Z(za_));
    bytes_ = std::move(o.bytes_);
    za_ = o.za_;
    entries_ = std::move(o.entries_);
    o.za_ = nullptr;
  }
  return *this;
}

Reader::~Reader() {
  if (za_) zip_discard(Z(za_));
}

void Reader::load_entries() {
  zip_int64_t n = zip_get_num_entries(Z(za_), 0);
  if (n < 0) fail_archive(za_, "cannot list archive");
  entries_.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(Z(za_), static_cast<zip_uint64_t>(i), 0, &st) != 0) fail_archive(za_, "cannot list archive");
    EntryInfo e;
    e.name = st.name ? st.name : "";
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    e.directory = !e.name.empty() && e.name.back() == '/';
    if (st.valid & ZIP_STAT_MTIME) e.mtime = st.mtime;
    entries_.push_back(std::move(e));
  }
}

std::optional<std::size_t> Reader::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  return std::nullopt;
}

std::string Reader::read(std::size_t index, std::uint64_t max_bytes) const {
  if (index >= entries_.size()) throw Error("no entry " + std::to_string(index));
  const EntryInfo& info = entries_[index];
  zip_file_t* f = zip_fopen_index(Z(za_), index, 0);
  if (!f) fail_archive(za_, "cannot open " + info.name);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(info.size, max_bytes)));
  pump(f, max_bytes, info.name, [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

std::string Reader::read(std::string_view name, std::uint64_t max_bytes) const {
  auto i = find(name);
  if (!i) throw Error("no entry " + std::string(name));
  return read(*i, max_bytes);
}

void Reader::extract(std::size_t index, const std::filesystem::path& dest, std::uint64_t max_bytes) const {
  if (index >= entries_.size()) throw Error("no entry " + std::to_string(index));
  zip_file_t* f = zip_fopen_index(Z(za_), index, 0);
  if (!f) fail_archive(za_, "cannot open " + entries_[index].name);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    zip_fclose(f);
    throw Error("cannot write " + dest.string() + ": " + std::strerror(err));
  }
  auto write_all = [&](const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        zip_fclose(f);
        throw Error("cannot write " + dest.string() + ": " + std::strerror(err));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  try {
    pump(f, max_bytes, entries_[index].name, write_all);
  } catch (...) {
    ::close(fd);
    ::unlink(dest.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(dest.c_str());
    throw Error("cannot write " + dest.string() + ": " + std::strerror(err));
  }
}

// ---- Writer

Writer::Writer() : progress_(std::make_unique<ProgressState>()) {}

Writer Writer::to_file(const std::filesystem::path& path) {
  Writer w;
  w.path_ = path;
  int code = 0;
  // libzip writes a temporary file beside the target and renames it at close.
  w.za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!w.za_) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    throw Error("cannot create " + path.string() + ": " + error_text(&e));
  }
  return w;
}

Writer Writer::to_memory() {
  Writer w;
  zip_error_t e;
  zip_error_init(&e);
  w.memory_ = zip_source_buffer_create(nullptr, 0, 0, &e);
  if (!w.memory_) throw Error("cannot create archive: " + error_text(&e));
  zip_source_keep(S(w.memory_));
  w.za_ = zip_open_from_source(S(w.memory_), ZIP_TRUNCATE, &e);
  if (!w.za_) {
    zip_source_free(S(w.memory_));
    zip_source_free(S(w.memory_));
    throw Error("cannot create archive: " + error_text(&e));
  }
  zip_error_fini(&e);
  return w;
}

Writer::Writer(Writer&& o) noexcept
    : memory_(o.memory_),
      za_(o.za_),
      keep_(std::move(o.keep_)),
      files_(std::move(o.files_)),
      progress_(std::move(o.progress_)),
      skipped_(std::move(o.skipped_)),
      path_(std::move(o.path_)),
      level_(o.level_) {
  o.memory_ = nullptr;
  o.za_ = nullptr;
}

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    if (za_) zip_discard(Z(za_));
    if (memory_) zip_source_free(S(memory_));
    memory_ = o.memory_;
    za_ = o.za_;
    keep_ = std::move(o.keep_);
    files_ = std::move(o.files_);
    progress_ = std::move(o.progress_);
    skipped_ = std::move(o.skipped_);
    path_ = std::move(o.path_);
    level_ = o.level_;
    o.memory_ = nullptr;
    o.za_ = nullptr;
  }
  return *this;
}

Writer::~Writer() {
  if (za_) zip_discard(Z(za_));
  if (memory_) zip_source_free(S(memory_));
}

std::int64_t Writer::add_source(const std::string& name, void* source, Method method) {
  zip_source_t* src = S(source);
  if (!za_) throw Error("archive already finished");
  if (!src) fail_archive(za_, "cannot add " + name);
  zip_int64_t i = zip_file_add(Z(za_), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(src);
    fail_archive(za_, "cannot add " + name);
  }
  zip_int32_t cm = method == Method::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  zip_uint32_t level = method == Method::store ? 0 : static_cast<zip_uint32_t>(level_);
  if (zip_set_file_compression(Z(za_), static_cast<zip_uint64_t>(i), cm, level) != 0)
    fail_archive(za_, "cannot add " + name);
  return i;
}

void Writer::add(const std::string& name, std::string bytes, Method method) {
  if (!za_) throw Error("archive already finished");
  const std::string& kept = keep_.emplace_back(std::move(bytes));
  add_source(name, zip_source_buffer(Z(za_), kept.data(), kept.size(), 0), method);
}

void Writer::add_file(const std::string& name, const std::filesystem::path& source, Method method) {
  if (!za_) throw Error("archive already finished");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Error("cannot add " + name + ": not a readable file: " + source.string());
  auto f = std::make_unique<FileSource>();
  f->path = source;
  f->name = name;
  f->mtime = st.st_mtime;
  f->progress = progress_.get();
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_function_create(&FileSource::callback, f.get(), &e);
  zip_error_fini(&e);
  f->index = add_source(name, src, method);
  files_.push_back(std::move(f));
}

void Writer::set_deflate_level(int level) {
  if (level < 0 || level > 9) throw Error("deflate level out of range: " + std::to_string(level));
  level_ = level;
}

void Writer::on_progress(std::function<void(const Progress&)> callback) { progress_->callback = std::move(callback); }

// After a failed zip_close: leaves out the files that were gone; false when
// the failure had another cause.
bool Writer::drop_vanished() {
  bool any = false;
  for (auto& f : files_) {
    if (!f->vanished || f->dropped) continue;
    if (zip_delete(Z(za_), static_cast<zip_uint64_t>(f->index)) != 0) return false;
    f->dropped = true;
    skipped_.push_back(f->name);
    any = true;
  }
  for (auto& f : files_) f->vanished = f->failed = false;
  progress_->done = {};
  progress_->reported_bytes = 0;
  return any;
}

void Writer::add_directory(const std::string& name) {
  if (!za_) throw Error("archive already finished");
  if (zip_dir_add(Z(za_), name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail_archive(za_, "cannot add " + name);
}

void Writer::copy(const Reader& from, std::size_t index) {
  if (!za_) throw Error("archive already finished");
  if (index >= from.entries().size()) throw Error("no entry " + std::to_string(index));
  const std::string& name = from.entries()[index].name;
  zip_source_t* src = zip_source_zip(Z(za_), Z(from.za_), index, 0, 0, -1);
  if (!src) fail_archive(za_, "cannot copy " + name);
  zip_int64_t i = zip_file_add(Z(za_), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(src);
    fail_archive(za_, "cannot copy " + name);
  }
}

std::string Writer::finish() {
  if (!za_) throw Error("archive already finished");
  // libzip writes nothing on a failed close and keeps the archive open, so
  // an archive that met a file removed meanwhile is written again without it.
  while (zip_close(Z(za_)) != 0) {
    std::string what = "cannot write archive";
    for (const auto& f : files_)
      if (f->failed) what = "cannot read " + f->path.string();
    std::string reason = zip_strerror(Z(za_));
    if (!drop_vanished()) throw Error(what + ": " + reason);
  }
  za_ = nullptr;
  keep_.clear();
  files_.clear();
  // libzip writes no file at all for an archive without entries; the
  // caller asked for one, and an empty ZIP is its end record alone.
  static const std::string kEmpty("PK\x05\x06" + std::string(18, '\0'));
  if (!memory_) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
      std::filesystem::path tmp = path_.string() + ".empty";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      bool ok = fd >= 0 && ::write(fd, kEmpty.data(), kEmpty.size()) == static_cast<ssize_t>(kEmpty.size());
      if (fd >= 0) ok = ::close(fd) == 0 && ok;
      if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path_.string());
      }
    }
    return {};
  }
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  // A closed archive without entries leaves its buffer empty (or removed).
  if (zip_source_stat(S(memory_), &st) != 0 || ((st.valid & ZIP_STAT_SIZE) && st.size == 0)) return kEmpty;
  if (zip_source_open(S(memory_)) != 0) throw Error("cannot read the written archive");
  out.resize(static_cast<std::size_t>(st.size));
  zip_int64_t n = zip_source_read(S(memory_), out.data(), out.size());
  zip_source_close(S(memory_));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) throw Error("cannot read the written archive");
  return out;
}

}  // namespace platform::zip
