#include "platform/web/compression.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstdlib>
#include <stdexcept>

#include "platform/util/text.h"

namespace platform::web {

namespace {

using platform::util::ascii_lower;
using platform::util::iequals;
using platform::util::trim;

bool compressible_type(std::string_view content_type) {
  std::string t = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (t.rfind("text/", 0) == 0) return true;
  for (const char* other : {"application/json", "application/javascript", "application/xml", "image/svg+xml",
                            "application/manifest+json"})
    if (t == other) return true;
  return false;
}

std::string* header_of(Response& res, std::string_view name) {
  for (auto& [k, v] : res.headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

void add_vary(Response& res) {
  if (std::string* vary = header_of(res, "vary")) {
    if (ascii_lower(*vary).find("accept-encoding") == std::string::npos) *vary += ", Accept-Encoding";
  } else {
    res.headers.emplace_back("Vary", "Accept-Encoding");
  }
}

// The bytes of a small streamed file, or nothing to leave it as it is.
bool take_file(Response& res) {
  std::error_code ec;
  auto size = std::filesystem::file_size(*res.file, ec);
  if (ec || size < kMinCompressBytes || size > kMaxCompressedFile) return false;
  std::ifstream in(*res.file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  if (bytes.size() != size) return false;  // changing meanwhile
  res.body = std::move(bytes);
  res.file.reset();
  return true;
}

}  // namespace

std::string gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper rather than zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

bool accepts_gzip(std::string_view header) {
  // "gzip" named decides; otherwise "*" does. A q of zero refuses.
  std::optional<bool> gzip_ok, star_ok;
  for (std::size_t from = 0; from <= header.size();) {
    std::size_t comma = std::min(header.find(',', from), header.size());
    std::string_view item = trim(header.substr(from, comma - from));
    from = comma + 1;
    std::size_t semi = item.find(';');
    std::string coding = ascii_lower(trim(item.substr(0, semi)));
    bool ok = true;
    if (semi != std::string_view::npos) {
      std::string param = ascii_lower(trim(item.substr(semi + 1)));
      if (param.rfind("q=", 0) == 0) ok = std::strtod(param.c_str() + 2, nullptr) > 0;
    }
    if (coding == "gzip" || coding == "x-gzip") gzip_ok = ok;
    else if (coding == "*") star_ok = ok;
  }
  return gzip_ok ? *gzip_ok : star_ok.value_or(false);
}

void compress_answer(const Request& req, Response& res) {
  if (res.status < 200 || res.status == 204 || res.status == 206 || res.status == 304) return;
  const std::string* type = header_of(res, "content-type");
  if (!type || !compressible_type(*type)) return;
  if (header_of(res, "content-encoding") || header_of(res, "content-disposition") || header_of(res, "content-range"))
    return;
  if (res.file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*res.file, ec);
    if (ec || size < kMinCompressBytes) return;
  } else if (res.body.size() < kMinCompressBytes) {
    return;
  }
  add_vary(res);
  auto accept = req.header("accept-encoding");
  if (!accept || !accepts_gzip(*accept)) return;
  if (res.file && !take_file(res)) return;
  res.body = gzip(res.body);
  res.headers.emplace_back("Content-Encoding", "gzip");
  if (std::string* etag = header_of(res, "etag"); etag && etag->rfind("W/", 0) != 0) *etag = "W/" + *etag;
}

}  // namespace platform::web
