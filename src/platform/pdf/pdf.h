#pragma once
// HTML (paged-media CSS) to PDF bytes. The renderer is an interface so that
// callers can be tested without the external program.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::pdf {

class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PdfRenderer {
 public:
  virtual ~PdfRenderer() = default;
  // The PDF bytes for `html` (UTF-8). Relative URLs in the page (style
  // sheets, images, fonts) resolve against `base_dir`. Throws PdfError.
  virtual std::string render(const std::string& html, const std::filesystem::path& base_dir) = 0;
};

// The weasyprint program: `configured` when given (no fallback to PATH, so
// that a wrong setting is reported rather than hidden), else the first
// executable `weasyprint` on PATH.
std::optional<std::filesystem::path> find_weasyprint(const std::optional<std::filesystem::path>& configured);

// A file:// URL for a directory, percent-encoded, with a trailing slash so
// that relative references resolve inside it.
std::string directory_file_url(const std::filesystem::path& dir);

struct WeasyPrintOptions {
  std::optional<std::filesystem::path> program;  // see find_weasyprint
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Where the per-render scratch folder is made; the system's when empty.
  std::filesystem::path temp_dir;
};

// Runs `weasyprint -e utf-8 -u <base> in.html out.pdf` in a child process
// (no shell), killed when the timeout passes.
//
// The command line offers no way to restrict URL fetching, so the child
// gets proxy variables pointing at a closed loopback port: http(s) and ftp
// fetches fail instead of leaving the machine. Pages should still reference
// only local files (relative to base_dir) or data: URLs.
//
// Safe to use from several threads: each render has its own scratch folder.
class WeasyPrintRenderer : public PdfRenderer {
 public:
  explicit WeasyPrintRenderer(WeasyPrintOptions options = {});

  bool available() const { return program_.has_value(); }
  const std::optional<std::filesystem::path>& program() const { return program_; }

  std::string render(const std::string& html, const std::filesystem::path& base_dir) override;

 private:
  WeasyPrintOptions options_;
  std::optional<std::filesystem::path> program_;
};

}  // namespace platform::pdf
