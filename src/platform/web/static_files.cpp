#include "platform/web/static_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/http/headers.h"
#include "platform/http/path.h"
#include "platform/util/time.h"

namespace platform::web {

struct StaticFiles::Entry {
  std::filesystem::path path;  // resolved, inside the folder
  std::time_t mtime = 0;
  long mtime_ns = 0;
  off_t size = 0;
  std::string etag;
  std::string last_modified;
  std::string content_type;
  std::shared_ptr<const std::string> bytes;  // small files only
  std::chrono::steady_clock::time_point checked;

  std::size_t cached_bytes() const { return bytes ? bytes->size() : 0; }
  bool same_file(const struct stat& st) const {
    return st.st_mtim.tv_sec == mtime && st.st_mtim.tv_nsec == mtime_ns && st.st_size == size;
  }
};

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

std::shared_ptr<const std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::make_shared<const std::string>(std::move(ss).str());
}

bool not_modified(const Request& req, const std::string& etag, std::time_t mtime) {
  if (auto inm = req.header("if-none-match")) return inm->find(etag) != std::string_view::npos || *inm == "*";
  if (auto ims = req.header("if-modified-since"))
    if (auto t = platform::util::parse_http_date(*ims)) return mtime <= t->time_since_epoch().count();
  return false;
}

}  // namespace

std::shared_ptr<const StaticFiles::Entry> StaticFiles::load(const std::string& relative,
                                                            const Entry* previous) const {
  auto full = platform::http::safe_join(folder_, relative);
  if (!full) return nullptr;
  struct stat st {};
  if (::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto e = std::make_shared<Entry>();
  e->path = *full;
  e->mtime = st.st_mtim.tv_sec;
  e->mtime_ns = st.st_mtim.tv_nsec;
  e->size = st.st_size;
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(e->mtime),
                static_cast<unsigned long long>(e->size));
  e->etag = etag;
  e->last_modified = platform::util::format_http_date(std::chrono::sys_seconds(std::chrono::seconds(e->mtime)));
  e->content_type = platform::http::mime_type_for(full->string());
  if (previous && previous->path == e->path && previous->same_file(st)) e->bytes = previous->bytes;
  else if (static_cast<std::size_t>(st.st_size) <= kMaxCachedFile) e->bytes = read_whole(*full);
  if (e->bytes && e->bytes->size() != static_cast<std::size_t>(st.st_size)) e->bytes = nullptr;  // changing now
  e->checked = std::chrono::steady_clock::now();
  return e;
}

void StaticFiles::remember(const std::string& relative, std::shared_ptr<const Entry> entry) const {
  std::unique_lock lock(mutex_);
  auto it = cache_.find(relative);
  if (it != cache_.end()) {
    cached_bytes_ -= it->second->cached_bytes();
    cache_.erase(it);
  }
  // Only files that exist are kept, so requests for made-up names add nothing.
  if (!entry || cached_bytes_ + entry->cached_bytes() > kMaxCachedBytes) return;
  cached_bytes_ += entry->cached_bytes();
  cache_.emplace(relative, std::move(entry));
}

std::shared_ptr<const StaticFiles::Entry> StaticFiles::find(const std::string& relative) const {
  std::shared_ptr<const Entry> known;
  {
    std::shared_lock lock(mutex_);
    auto it = cache_.find(relative);
    if (it != cache_.end()) known = it->second;
  }
  if (known && std::chrono::steady_clock::now() - known->checked < kRecheck) return known;
  auto fresh = load(relative, known.get());
  if (known || fresh) remember(relative, fresh);
  return fresh;
}

Response StaticFiles::serve(const Request& req) const {
  if (has_encoded_separator(req.raw_path)) throw HttpError::not_found();
  auto entry = find(req.path_str("relpath"));
  if (!entry) throw HttpError::not_found();
  Response r;
  if (not_modified(req, entry->etag, entry->mtime)) {
    r.status = 304;
  } else {
    if (entry->bytes) r.body = *entry->bytes;
    else r.file = entry->path;
    r.headers.emplace_back("Content-Type", entry->content_type);
  }
  r.headers.emplace_back("ETag", entry->etag);
  r.headers.emplace_back("Last-Modified", entry->last_modified);
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace platform::web
