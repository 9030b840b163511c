#include "platform/zip/zip.h"

#include <zip.h>

#include <fstream>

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
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) {
    zip_fclose(f);
    throw Error("cannot write " + dest.string());
  }
  pump(f, max_bytes, entries_[index].name,
       [&](const char* p, std::size_t n) { out.write(p, static_cast<std::streamsize>(n)); });
  out.close();
  if (!out) throw Error("cannot write " + dest.string());
}

// ---- Writer

Writer Writer::to_file(const std::filesystem::path& path) {
  Writer w;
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

Writer::Writer(Writer&& o) noexcept : memory_(o.memory_), za_(o.za_), keep_(std::move(o.keep_)) {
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
    o.memory_ = nullptr;
    o.za_ = nullptr;
  }
  return *this;
}

Writer::~Writer() {
  if (za_) zip_discard(Z(za_));
  if (memory_) zip_source_free(S(memory_));
}

void Writer::add_source(const std::string& name, void* source, Method method) {
  zip_source_t* src = S(source);
  if (!za_) throw Error("archive already finished");
  if (!src) fail_archive(za_, "cannot add " + name);
  zip_int64_t i = zip_file_add(Z(za_), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(src);
    fail_archive(za_, "cannot add " + name);
  }
  zip_int32_t cm = method == Method::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(Z(za_), static_cast<zip_uint64_t>(i), cm, 0) != 0) fail_archive(za_, "cannot add " + name);
}

void Writer::add(const std::string& name, std::string bytes, Method method) {
  if (!za_) throw Error("archive already finished");
  const std::string& kept = keep_.emplace_back(std::move(bytes));
  add_source(name, zip_source_buffer(Z(za_), kept.data(), kept.size(), 0), method);
}

void Writer::add_file(const std::string& name, const std::filesystem::path& source, Method method) {
  if (!za_) throw Error("archive already finished");
  add_source(name, zip_source_file(Z(za_), source.c_str(), 0, -1), method);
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
  if (zip_close(Z(za_)) != 0) fail_archive(za_, "cannot write archive");
  za_ = nullptr;
  keep_.clear();
  if (!memory_) return {};
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(S(memory_), &st) != 0 || zip_source_open(S(memory_)) != 0)
    throw Error("cannot read the written archive");
  out.resize(static_cast<std::size_t>(st.size));
  zip_int64_t n = zip_source_read(S(memory_), out.data(), out.size());
  zip_source_close(S(memory_));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) throw Error("cannot read the written archive");
  return out;
}

}  // namespace platform::zip
