#include "platform/web/static_files.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/http/headers.h"
#include "platform/http/path.h"
#include "platform/util/time.h"

namespace platform::web {

StaticFiles::StaticFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

namespace {
bool has_encoded_separator(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    char a = raw[i + 1], b = static_cast<char>(raw[i + 2] | 0x20);
    if ((a == '2' && b == 'f') || (a == '5' && b == 'c') || (a == '0' && b == '0')) return true;
  }
  return false;
}
}  // namespace

Response StaticFiles::serve(const Request& req) const {
  std::string rel = req.path_str("relpath");
  if (has_encoded_separator(req.raw_path)) throw HttpError::not_found();
  auto full = platform::http::safe_join(folder_, rel);
  if (!full) throw HttpError::not_found();
  struct stat st {};
  if (::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw HttpError::not_found();

  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_size));
  std::string last_modified = platform::util::format_http_date(std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)));

  bool not_modified = false;
  if (auto inm = req.header("if-none-match")) {
    not_modified = inm->find(etag) != std::string_view::npos || *inm == "*";
  } else if (auto ims = req.header("if-modified-since")) {
    if (auto t = platform::util::parse_http_date(*ims)) not_modified = st.st_mtim.tv_sec <= t->time_since_epoch().count();
  }
  Response r;
  if (not_modified) {
    r.status = 304;
  } else {
    r.file = *full;
    r.headers.emplace_back("Content-Type", platform::http::mime_type_for(full->string()));
  }
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("Last-Modified", last_modified);
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace platform::web
