#pragma once
// ZIP archives through libzip: read entries (bounded, so that a small archive
// cannot inflate into gigabytes), write entries deflated or stored, stream
// entries from and to files, and copy entries between archives unchanged.
//
//   auto in = zip::Reader::from_bytes(std::move(bytes));
//   std::string xml = in.read("word/document.xml", 64 << 20);
//   auto out = zip::Writer::to_memory();
//   out.add("word/document.xml", xml);
//   out.copy(in, *in.find("word/media/image1.png"));
//   std::string result = out.finish();
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::zip {

// A damaged or unreadable archive, an entry past its size bound, or a
// failure to write.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EntryInfo {
  std::string name;
  std::uint64_t size = 0;             // as the archive declares it
  std::uint64_t compressed_size = 0;
  bool directory = false;             // name ends in '/'
  std::optional<std::time_t> mtime;   // when the archive records one
};

class Reader {
 public:
  static Reader open_file(const std::filesystem::path& path);
  static Reader from_bytes(std::string bytes);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const std::vector<EntryInfo>& entries() const { return entries_; }
  std::optional<std::size_t> find(std::string_view name) const;
  // The inflated content; Error when it passes max_bytes (whatever the
  // archive declares) or its checksum fails.
  std::string read(std::size_t index, std::uint64_t max_bytes) const;
  std::string read(std::string_view name, std::uint64_t max_bytes) const;
  // Streams the entry into dest (replaced; a new file is readable by its
  // owner only, whatever the archive records), with the same bound. On
  // failure nothing is left at dest.
  void extract(std::size_t index, const std::filesystem::path& dest, std::uint64_t max_bytes) const;

 private:
  friend class Writer;
  Reader() = default;
  void load_entries();
  std::unique_ptr<std::string> bytes_;  // the archive when read from memory
  void* za_ = nullptr;  // zip_t*, kept out of this header's names
  std::vector<EntryInfo> entries_;
};

enum class Method { deflate, store };

// How far finish() has got: entries read whole, and their bytes so far.
struct Progress {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

class Writer {
 public:
  // The archive appears at path only when finish() succeeds.
  static Writer to_file(const std::filesystem::path& path);
  static Writer to_memory();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();  // an unfinished archive is discarded

  void add(const std::string& name, std::string bytes, Method method = Method::deflate);
  // The file must exist now; it is opened when the archive is finished and
  // read, a piece at a time, to its end as it then is. A file replaced in
  // between (written whole under a temporary name, then renamed) is read in
  // its new state; one removed in between is left out and named in
  // skipped().
  void add_file(const std::string& name, const std::filesystem::path& source, Method method = Method::deflate);
  void add_directory(const std::string& name);
  // Copies an entry of another archive as it is stored there (no inflating).
  // `from` must stay open until finish().
  void copy(const Reader& from, std::size_t index);
  // The deflate level of the entries added from now on: 1 (fastest) to 9
  // (smallest); 0 is zlib's default (6).
  void set_deflate_level(int level);
  // Called during finish() after each entry of add_file and every few
  // megabytes of one; it must not throw.
  void on_progress(std::function<void(const Progress&)> callback);
  // Writes the archive (also one without entries); returns its bytes for a
  // memory archive, "" for a file.
  std::string finish();
  // Entries of add_file left out because their file was gone at finish().
  const std::vector<std::string>& skipped() const { return skipped_; }

  struct FileSource;
  struct ProgressState;

 private:
  Writer();
  std::int64_t add_source(const std::string& name, void* src, Method method);
  bool drop_vanished();
  void* memory_ = nullptr;  // zip_source_t*, kept past zip_close to read the result
  void* za_ = nullptr;      // zip_t*
  std::list<std::string> keep_;  // buffers libzip reads at finish()
  std::vector<std::unique_ptr<FileSource>> files_;  // read by libzip at finish()
  std::unique_ptr<ProgressState> progress_;
  std::vector<std::string> skipped_;
  std::filesystem::path path_;  // of a file archive
  int level_ = 0;
};

}  // namespace platform::zip
