#include "platform/http/multipart.h"
#include "platform/util/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/http/headers.h"
#include "platform/http/utf8.h"

namespace platform::http {

namespace detail {

struct FileData {
  std::string memory;
  std::filesystem::path path;  // set while the content lives in a temporary file
  mutable std::once_flag loaded;
  mutable std::string cache;

  FileData() = default;
  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;
  ~FileData() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace detail

namespace {

constexpr std::size_t kWriteBuffer = 256 * 1024;
// Spaces allowed between a boundary and its line end before we stop
// treating the line as a delimiter.
constexpr std::size_t kMaxPadding = 256;
constexpr std::size_t kMaxBoundary = 200;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

inline std::string lower(std::string_view s) { return util::ascii_lower(s); }

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) out += ch;
  }
  return out;
}

// Browsers write '"', CR and LF in a part's name and file name as %22, %0D
// and %0A, in capitals, and leave every other '%' as it is: only those three
// are decoded, so that "100%.pdf" or "a%20b.pdf" stay as the user named them.
std::string browser_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view code = s.substr(i, 3);
    char decoded = 0;
    if (code == "%22") decoded = '"';
    else if (code == "%0D") decoded = '\r';
    else if (code == "%0A") decoded = '\n';
    if (decoded) {
      out += decoded;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string out;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) out.resize(static_cast<std::size_t>(size));
  if (!in.read(out.data(), static_cast<std::streamsize>(out.size())))
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return out;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw BodyError(500, std::string("cannot write the uploaded file: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

// ---- UploadedFile ---------------------------------------------------------

std::string UploadedFile::safe_basename() const {
  std::string_view s = filename;
  const std::size_t sep = s.find_last_of("/\\");
  if (sep != std::string_view::npos) s = s.substr(sep + 1);
  std::string out = without_controls(s);
  if (out == "." || out == "..") out.clear();
  return out;
}

bool UploadedFile::spilled() const { return data_ && !data_->path.empty(); }

std::optional<std::filesystem::path> UploadedFile::temp_path() const {
  if (!spilled()) return std::nullopt;
  return data_->path;
}

const std::string& UploadedFile::bytes() const {
  static const std::string empty;
  if (!data_) return empty;
  if (data_->path.empty()) return data_->memory;
  std::call_once(data_->loaded, [this] { data_->cache = read_file(data_->path); });
  return data_->cache;
}

std::string UploadedFile::read_all() const {
  if (!data_) return {};
  if (data_->path.empty()) return data_->memory;
  return read_file(data_->path);
}

void UploadedFile::save_to(const std::filesystem::path& dest) const {
  if (spilled()) {
    std::filesystem::copy_file(data_->path, dest,
                               std::filesystem::copy_options::overwrite_existing);
    return;
  }
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  const std::string& content = bytes();
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + dest.string());
}

const UploadedFile* MultipartResult::file(std::string_view field_name) const {
  for (const auto& f : files)
    if (f.field_name == field_name) return &f;
  return nullptr;
}

// ---- parser ---------------------------------------------------------------

struct MultipartParser::Impl {
  enum class State { body, headers, done, finished, failed };

  MultipartLimits limits;
  std::string delimiter;  // "\n--" + boundary; a '\r' before it is dropped too
  std::string buf;
  std::size_t pos = 0;          // first unconsumed byte of buf
  std::size_t header_scan = 0;  // where the newline search in headers resumes
  State state = State::body;    // the preamble is read as a body nobody keeps
  std::uint64_t total = 0;
  std::size_t text_bytes = 0;         // text values so far
  std::size_t file_memory_bytes = 0;  // file bytes held in memory so far
  std::size_t parts = 0;
  std::size_t header_bytes = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  MultipartResult result;
  std::optional<BodyError> error;

  // The part being read.
  bool in_part = false;
  bool is_file = false;
  std::string name;
  std::string filename;
  std::string content_type;
  std::string body;  // text value, or file bytes until spilled
  std::shared_ptr<detail::FileData> file;
  int fd = -1;
  std::string write_buffer;
  std::uint64_t file_size = 0;

  Impl(std::string_view boundary, MultipartLimits l) : limits(std::move(l)) {
    if (boundary.empty() || boundary.size() > kMaxBoundary ||
        boundary.find_first_of("\r\n") != std::string_view::npos)
      throw BodyError(400, "invalid multipart boundary");
    delimiter = "\n--";
    delimiter += boundary;
    // A body may start right at its first boundary with no line break before.
    buf = "\r\n";
  }

  ~Impl() { reset_part(); }

  void reset_part() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    file.reset();
    in_part = is_file = false;
    name.clear();
    filename.clear();
    content_type.clear();
    body = std::string();
    write_buffer = std::string();
    file_size = 0;
  }

  [[noreturn]] void rethrow_error() { throw *error; }

  void fail(BodyError e) {
    reset_part();
    result = MultipartResult();
    headers.clear();
    buf = std::string();
    pos = header_scan = 0;
    state = State::failed;
    error = std::move(e);
  }

  void feed(std::string_view chunk) {
    if (state == State::failed) rethrow_error();
    if (state == State::finished) throw std::logic_error("multipart parser already finished");
    try {
      if (chunk.size() > limits.max_total_bytes - total)
        throw BodyError(413, "request body too large");
      total += chunk.size();
      if (state == State::done) return;  // epilogue
      buf.append(chunk);
      run();
      compact();
    } catch (const BodyError& e) {
      fail(e);
      throw;
    } catch (...) {
      fail(BodyError(500, "multipart parsing failed"));
      throw;
    }
  }

  MultipartResult finish() {
    if (state == State::failed) rethrow_error();
    if (state == State::finished) throw std::logic_error("multipart parser already finished");
    if (state != State::done) {
      fail(BodyError(400, "multipart body ends before its final boundary"));
      rethrow_error();
    }
    state = State::finished;
    buf = std::string();
    return std::move(result);
  }

  void compact() {
    if (state == State::done) {
      buf = std::string();
      pos = header_scan = 0;
      return;
    }
    if (pos == 0) return;
    buf.erase(0, pos);
    header_scan = header_scan > pos ? header_scan - pos : 0;
    pos = 0;
  }

  void run() {
    for (;;) {
      bool progressed = false;
      if (state == State::body)
        progressed = scan_body();
      else if (state == State::headers)
        progressed = scan_headers();
      if (!progressed) return;
    }
  }

  enum class Tail { more, no, next_part, last };

  // What follows "\n--boundary" at j: "--", or optional padding and a line end.
  Tail classify_tail(std::size_t j, std::size_t& next) const {
    const std::size_t n = buf.size();
    if (j >= n) return Tail::more;
    if (buf[j] == '-') {
      if (j + 1 >= n) return Tail::more;
      return buf[j + 1] == '-' ? Tail::last : Tail::no;
    }
    std::size_t k = j;
    while (k < n && (buf[k] == ' ' || buf[k] == '\t')) {
      if (++k - j > kMaxPadding) return Tail::no;
    }
    if (k >= n) return Tail::more;
    if (buf[k] == '\n') {
      next = k + 1;
      return Tail::next_part;
    }
    if (buf[k] == '\r') {
      if (k + 1 >= n) return Tail::more;
      if (buf[k + 1] == '\n') {
        next = k + 2;
        return Tail::next_part;
      }
    }
    return Tail::no;
  }

  // Passes body bytes on up to the next delimiter; true once one is consumed.
  bool scan_body() {
    const char* base = buf.data();
    const std::size_t n = buf.size();
    const std::size_t from = pos;
    std::size_t i = pos;
    for (;;) {
      const void* hit = i < n ? std::memchr(base + i, '\n', n - i) : nullptr;
      if (!hit) {
        std::size_t end = n;
        if (end > from && base[end - 1] == '\r') --end;  // maybe the start of CRLF--
        emit(base + from, end - from);
        pos = end;
        return false;
      }
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      const std::size_t body_end = (nl > from && base[nl - 1] == '\r') ? nl - 1 : nl;
      const std::size_t avail = n - nl;
      if (std::memcmp(base + nl, delimiter.data(), std::min(avail, delimiter.size())) != 0) {
        i = nl + 1;
        continue;
      }
      std::size_t next = 0;
      const Tail tail = avail < delimiter.size() ? Tail::more : classify_tail(nl + delimiter.size(), next);
      if (tail == Tail::no) {
        i = nl + 1;
        continue;
      }
      emit(base + from, body_end - from);
      if (tail == Tail::more) {
        pos = body_end;
        return false;
      }
      if (in_part) complete_part();
      if (tail == Tail::last) {
        state = State::done;
        pos = n;
        return false;
      }
      if (++parts > limits.max_parts) throw BodyError(413, "too many parts in the form");
      headers.clear();
      header_bytes = 0;
      pos = header_scan = next;
      state = State::headers;
      return true;
    }
  }

  bool scan_headers() {
    const char* base = buf.data();
    const std::size_t n = buf.size();
    for (;;) {
      const std::size_t from = std::max(pos, header_scan);
      const void* hit = from < n ? std::memchr(base + from, '\n', n - from) : nullptr;
      if (!hit) {
        header_scan = n;
        if (header_bytes + (n - pos) > limits.max_header_bytes)
          throw BodyError(413, "part headers too large");
        return false;
      }
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      header_bytes += nl + 1 - pos;
      if (header_bytes > limits.max_header_bytes) throw BodyError(413, "part headers too large");
      std::string_view line(base + pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = header_scan = nl + 1;
      if (line.empty()) {
        begin_body();
        return true;
      }
      add_header_line(line);
    }
  }

  void add_header_line(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
      if (headers.empty()) throw BodyError(400, "malformed part header");
      headers.back().second += ' ';
      headers.back().second += trim(line);
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw BodyError(400, "malformed part header");
    std::string header_name = lower(trim(line.substr(0, colon)));
    if (header_name.empty()) throw BodyError(400, "malformed part header");
    headers.emplace_back(std::move(header_name), std::string(trim(line.substr(colon + 1))));
  }

  const std::string* header(std::string_view header_name) const {
    for (const auto& [n, v] : headers)
      if (n == header_name) return &v;
    return nullptr;
  }

  void begin_body() {
    const std::string* disposition = header("content-disposition");
    if (!disposition) throw BodyError(400, "form part without Content-Disposition");
    const ContentDisposition cd = parse_content_disposition(*disposition);
    auto field = cd.param("name");
    if (!field) throw BodyError(400, "form part without a name");
    name = browser_unescape(*field);
    const auto extended = cd.param("filename*");
    const auto plain = cd.param("filename");
    is_file = extended || plain;
    if (is_file) {
      filename = (extended && !extended->empty()) ? *extended : browser_unescape(plain.value_or(std::string()));
      const std::string* type = header("content-type");
      content_type = type ? without_controls(to_valid_utf8(*type)) : std::string();
      if (content_type.empty()) content_type = "application/octet-stream";
    }
    in_part = true;
    state = State::body;
  }

  void emit(const char* p, std::size_t n) {
    if (!in_part || n == 0) return;
    if (!is_file) {
      if (n > limits.max_field_bytes - body.size()) throw BodyError(413, "form field too large");
      if (n > limits.max_text_bytes - text_bytes) throw BodyError(413, "form fields too large");
      text_bytes += n;
      body.append(p, n);
      return;
    }
    file_size += n;
    if (!file) {
      // body never exceeds the threshold, nor the files' share of memory
      if (n <= limits.memory_threshold - body.size() && n <= limits.max_file_memory_bytes - file_memory_bytes) {
        body.append(p, n);
        file_memory_bytes += n;
        return;
      }
      file_memory_bytes -= body.size();
      spill();
    }
    write_file(p, n);
  }

  void spill() {
    std::filesystem::path dir = limits.temp_dir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
    }
    std::string tmpl = (dir / "novatrio-upload-XXXXXX").string();
    const int new_fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (new_fd < 0)
      throw BodyError(500, std::string("cannot create a temporary file: ") + std::strerror(errno));
    file = std::make_shared<detail::FileData>();
    file->path = tmpl;
    fd = new_fd;
    write_buffer.reserve(kWriteBuffer);
    write_file(body.data(), body.size());
    body = std::string();
  }

  void write_file(const char* p, std::size_t n) {
    if (write_buffer.size() + n > kWriteBuffer) {
      flush_file();
      if (n >= kWriteBuffer) {
        write_out(p, n);
        return;
      }
    }
    write_buffer.append(p, n);
  }

  void flush_file() {
    write_out(write_buffer.data(), write_buffer.size());
    write_buffer.clear();
  }

  void write_out(const char* p, std::size_t n) {
    if (n == 0) return;
    if (limits.before_write) limits.before_write();
    write_all(fd, p, n);
  }

  void complete_part() {
    if (is_file) {
      if (file) {
        flush_file();
        if (::close(fd) != 0) {
          fd = -1;
          throw BodyError(500, "cannot write the uploaded file");
        }
        fd = -1;
      }
      // An empty file input still sends a part with filename="".
      if (!filename.empty() || file_size > 0) {
        UploadedFile f;
        f.field_name = std::move(name);
        f.filename = std::move(filename);
        f.content_type = std::move(content_type);
        f.size = file_size;
        if (!file) {
          file = std::make_shared<detail::FileData>();
          file->memory = std::move(body);
        }
        f.data_ = std::move(file);
        result.files.push_back(std::move(f));
      }
    } else {
      result.fields.emplace_back(std::move(name), to_valid_utf8(body));
    }
    reset_part();
  }
};

MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : impl_(std::make_unique<Impl>(boundary, std::move(limits))) {}
MultipartParser::~MultipartParser() = default;
MultipartParser::MultipartParser(MultipartParser&&) noexcept = default;
MultipartParser& MultipartParser::operator=(MultipartParser&&) noexcept = default;

void MultipartParser::feed(std::string_view chunk) { impl_->feed(chunk); }
MultipartResult MultipartParser::finish() { return impl_->finish(); }
std::uint64_t MultipartParser::bytes_received() const { return impl_->total; }

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const ContentType ct = parse_content_type(content_type);
  if (ct.mime != "multipart/form-data") return std::nullopt;
  auto boundary = ct.param("boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

MultipartResult parse_multipart(std::string_view body, std::string_view boundary,
                                const MultipartLimits& limits) {
  MultipartParser parser(boundary, limits);
  parser.feed(body);
  return parser.finish();
}

}  // namespace platform::http
