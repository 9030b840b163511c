#pragma once
// Streaming multipart/form-data parser. Bytes are fed as they arrive from
// the socket; big files go to a temporary file instead of memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/error.h"
#include "platform/http/form.h"

namespace platform::http {

struct MultipartLimits {
  std::uint64_t max_total_bytes = std::uint64_t{256} << 20;  // whole body
  std::size_t memory_threshold = std::size_t{1} << 20;        // larger files are spilled
  std::filesystem::path temp_dir;  // empty: std::filesystem::temp_directory_path()
  std::size_t max_parts = 1000;
  std::size_t max_header_bytes = std::size_t{16} << 10;  // per part
  std::size_t max_field_bytes = std::size_t{8} << 20;    // one text field value
  std::size_t max_text_bytes = std::size_t{8} << 20;     // all text field values together
  // File bytes kept in memory, all parts together: past it even small
  // files go to disk.
  std::size_t max_file_memory_bytes = std::size_t{8} << 20;
  // Runs before each write to a temporary file (tests slow the disk down).
  std::function<void()> before_write;
};

namespace detail {
struct FileData;
}

// One uploaded file. Copies share the content; a temporary file is removed
// when the last copy goes away.
class UploadedFile {
 public:
  std::string field_name;
  // As sent (valid UTF-8), possibly with a directory part; the %22, %0D and
  // %0A that browsers write for '"', CR and LF are decoded.
  std::string filename;
  std::string content_type;  // as declared; application/octet-stream when missing
  std::uint64_t size = 0;

  // The name without any directory part ("C:\dir\a.pdf" -> "a.pdf"), without
  // control characters; "" for "." and "..". Still check it before use as a
  // file name on disk.
  std::string safe_basename() const;

  bool spilled() const;
  // Where the bytes are while spilled.
  std::optional<std::filesystem::path> temp_path() const;

  // The content; when spilled it is read from disk on first use and kept.
  const std::string& bytes() const;
  // A fresh copy of the content (read from disk when spilled).
  std::string read_all() const;
  // Writes the content to `dest`, replacing it. Throws on I/O errors.
  void save_to(const std::filesystem::path& dest) const;

 private:
  friend class MultipartParser;
  std::shared_ptr<const detail::FileData> data_;
};

struct MultipartResult {
  Fields fields;  // text parts, in order
  std::vector<UploadedFile> files;  // file inputs left empty are not listed

  // First file sent for this field, or nullptr.
  const UploadedFile* file(std::string_view field_name) const;
};

// Usage: construct with the boundary from the Content-Type, feed() every
// chunk of the body, then finish(). Any BodyError is thrown as soon as the
// problem is seen; the parser then drops everything it holds (temporary
// files included) and keeps rethrowing that error.
class MultipartParser {
 public:
  // Throws BodyError 400 for an empty or unusable boundary.
  explicit MultipartParser(std::string_view boundary, MultipartLimits limits = {});
  ~MultipartParser();
  MultipartParser(MultipartParser&&) noexcept;
  MultipartParser& operator=(MultipartParser&&) noexcept;

  void feed(std::string_view chunk);
  // Throws BodyError 400 when the final boundary has not been seen.
  MultipartResult finish();

  std::uint64_t bytes_received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type value.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Whole body at once.
MultipartResult parse_multipart(std::string_view body, std::string_view boundary,
                                const MultipartLimits& limits = {});

}  // namespace platform::http
