/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle. The public functions check
 * their own arguments and describe the request in an Exchange, which perform turns into libcurl
 * options. While the transfer runs, libcurl hands the response to on_header and on_body, which
 * fill the HttpResult in place. A transport failure leaves as HttpClientError, bad arguments as
 * std::invalid_argument. The Exchange holds pointers to the caller's strings, so these must live
 * until perform returns.
 */
#include "platform/net/http_client.h"
#include "platform/util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::net {

namespace {

inline std::string lower(std::string_view s) { return platform::util::ascii_lower(s); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  // curl_global_init is not thread-safe on every build; do it exactly once.
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next request tries again.
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw HttpClientError(curl_easy_strerror(rc), rc);
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string* body;
  std::size_t max = 0;  // 0: no limit
};

// Called once for each piece of the body. The limit is tested before appending, so the body never
// grows past it: with max 10 and 8 bytes held, a piece of 3 is refused whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Returning less than offered makes libcurl stop with a write error.
  if (sink->max && sink->body->size() + size * count > sink->max) return 0;
  sink->body->append(data, size * count);
  return size * count;
}

// How one exchange differs from a plain GET.
struct Exchange {
  const char* method = "GET";
  const std::string* body = nullptr;
  const std::string* content_type = nullptr;
  bool follow_redirects = true;
  std::size_t max_body = 0;
};

// libcurl calls this once per header line, status line included. The blank line that ends the
// headers has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<HeaderList*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (redirect hop or interim 1xx): keep only the last one's headers.
    headers.clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding continues the previous value.
    auto more = trim(line);
    if (!headers.empty() && !more.empty()) {
      headers.back().second += ' ';
      headers.back().second += more;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits, so a value such as a URL keeps its own. Repeated names stay as
    // separate entries in order of arrival.
    headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// A line break would start another header, and a NUL would cut the line short where it is passed
// on as a C string. NUL has its own search because the literal given to find_first_of ends at one.
bool safe_header_text(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Proxies from the environment are honoured, but loopback never goes through one.
std::string no_proxy_list() {
  // CURLOPT_NOPROXY replaces what libcurl would read from the environment, so the user's list has
  // to be joined on here. The first variable that is set and not empty wins.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// The request line's method and the body, with their headers.
template <class AddHeader>
void apply_method(CURL* h, const Exchange& x, AddHeader& add_header) {
  // A set body pointer means a body is sent, even one of zero length, and content_type must then
  // be set too.
  if (x.body) {
    add_header("Content-Type: " + *x.content_type);
    // No "Expect: 100-continue" round trip for small bodies.
    add_header("Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so the body must stay unchanged until
    // the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body->size()));
  }
  // As a string_view the comparisons below look at the text; on the bare pointers they would
  // compare addresses.
  const std::string_view method = x.method;
  if (method == "POST" && !x.body) {
    // An empty POST names no content type (libcurl would add a form's).
    add_header("Content-Type:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (method != "GET" && method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method);
}

HttpResult perform(const std::string& url, std::chrono::milliseconds timeout, const Headers& extra, const Exchange& x) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpClientError("cannot initialise libcurl", CURLE_FAILED_INIT);
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const std::string& line) {
    // The first append gets a null list and returns the new head. On failure the lines gathered so
    // far still belong to `list` and are freed with it.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    if (!list) list.reset(next);  // appending returns the head of the list
  };
  for (const auto& [name, value] : extra) {
    // A colon in the name would move the point where name and value split.
    if (name.empty() || !safe_header_text(name) || name.find(':') != std::string::npos || !safe_header_text(value))
      throw std::invalid_argument("invalid request header: " + name);
    add_header(name + ": " + value);
  }

  HttpResult result;
  // Starts empty, so that after a failure an empty buffer means libcurl gave no detail and the
  // general text for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // 0 would mean "no limit" to libcurl.
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  const std::string no_proxy = no_proxy_list();

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The address list above covers the first URL only; redirect targets need the same restriction
  // of their own.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, x.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Novatrio");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&result.body, x.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);

  apply_method(h, x, add_header);
  // Set after apply_method, which adds lines of its own. libcurl does not copy the list, so it has
  // to outlive the transfer.
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) throw HttpClientError(errbuf[0] ? errbuf : curl_easy_strerror(rc), rc);
  // Reached for any HTTP status, 404 or 500 included, since those count as a completed transfer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view name) const {
  // Both sides are lowered, so the search also works on a result whose headers were not filled by
  // on_header.
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return v;
  return std::nullopt;
}

bool HttpClientError::timed_out() const { return code_ == CURLE_OPERATION_TIMEDOUT; }

HttpResult http_get(const std::string& url, std::chrono::milliseconds timeout, Headers headers) {
  return perform(url, timeout, headers, Exchange{});
}

HttpResult http_post(const std::string& url, const std::string& body, const std::string& content_type,
                     std::chrono::milliseconds timeout, Headers headers) {
  // The content type joins the header list in apply_method, past the check that perform makes on
  // the extra headers, so it is checked here.
  if (!safe_header_text(content_type)) throw std::invalid_argument("invalid content type");
  Exchange x;
  x.method = "POST";
  x.body = &body;
  x.content_type = &content_type;
  return perform(url, timeout, headers, x);
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& content_type, std::chrono::milliseconds timeout, Headers headers,
                        std::size_t max_body) {
  static const char* const known[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  const char* m = nullptr;
  // The match is exact, so "get" is refused. `m` points to a literal from the table, not into the
  // caller's string.
  for (const char* k : known)
    if (method == k) m = k;
  if (!m) throw std::invalid_argument("unsupported method: " + method);
  if (!safe_header_text(content_type)) throw std::invalid_argument("invalid content type");
  Exchange x;
  x.method = m;
  // Without a content type the body pointer stays null, and text passed in `body` is not sent.
  if (!content_type.empty()) {
    x.body = &body;
    x.content_type = &content_type;
  }
  // A 3xx answer therefore comes back as the result, with its Location among the headers.
  x.follow_redirects = false;
  x.max_body = max_body;
  return perform(url, timeout, headers, x);
}

}  // namespace platform::net
