#include "testkit.h"

#include <cstdlib>
#include <ctime>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "platform/http/form.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("novatrio-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

static std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::optional<std::string> Reply::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}
std::vector<std::string> Reply::headers_named(std::string_view name) const {
  std::string n = lower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == n) out.push_back(v);
  return out;
}

struct Client::Impl {
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

Client::Client(unsigned short port, std::string host) : port_(port), host_(std::move(host)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::optional<std::string> Client::cookie(const std::string& name) const {
  for (const auto& [k, v] : cookies_)
    if (k == name) return v;
  return std::nullopt;
}
void Client::set_cookie(const std::string& name, const std::string& value) {
  for (auto& [k, v] : cookies_)
    if (k == name) {
      v = value;
      return;
    }
  cookies_.emplace_back(name, value);
}
std::string Client::cookie_header() const {
  std::string out;
  for (const auto& [k, v] : cookies_) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

Reply Client::request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& content_type, const Fields& extra_headers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!impl_->stream) {
        impl_->stream.emplace(impl_->io);
        impl_->stream->connect(tcp::endpoint(asio::ip::make_address(host_), port_));
        impl_->buffer.clear();
      }
      bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
      if (req.method() == bhttp::verb::unknown) req.method_string(method);
      req.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
      if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
      std::string ck = cookie_header();
      if (!ck.empty()) req.set(bhttp::field::cookie, ck);
      for (const auto& [k, v] : extra_headers) req.set(k, v);
      req.body() = body;
      req.prepare_payload();
      impl_->stream->expires_after(std::chrono::seconds(60));
      bhttp::write(impl_->stream->socket(), req);
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(1u << 30);
      if (method == "HEAD") parser.skip(true);
      bhttp::read(impl_->stream->socket(), impl_->buffer, parser);
      auto res = parser.release();
      Reply r;
      r.status = static_cast<int>(res.result_int());
      for (const auto& f : res) r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
      r.body = std::move(res.body());
      for (const auto& sc : r.headers_named("set-cookie")) {
        auto eq = sc.find('=');
        auto semi = sc.find(';');
        std::string name = sc.substr(0, eq);
        std::string value = sc.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
        std::string attrs = lower(semi == std::string::npos ? "" : sc.substr(semi));
        if (attrs.find("max-age=0") != std::string::npos) {
          std::erase_if(cookies_, [&](const auto& kv) { return kv.first == name; });
        } else {
          set_cookie(name, value);
        }
      }
      if (!res.keep_alive()) impl_->stream.reset();
      return r;
    } catch (const std::exception&) {
      impl_->stream.reset();
      if (attempt == 1) throw;
    }
  }
  throw std::runtime_error("unreachable");
}

Reply Client::post_form(const std::string& target, const Fields& fields) {
  return request("POST", target, platform::http::urlencode(fields), "application/x-www-form-urlencoded");
}

Reply Client::post_json(const std::string& target, const Json& body) {
  return request("POST", target, body.dump(), "application/json");
}

std::pair<std::string, std::string> multipart_body(const Fields& fields, const std::vector<FilePart>& files,
                                                   const std::string& boundary) {
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" +
            f.filename + "\"\r\nContent-Type: " + (f.content_type.empty() ? "application/octet-stream" : f.content_type) +
            "\r\n\r\n" + f.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

Reply Client::post_multipart(const std::string& target, const Fields& fields, const std::vector<FilePart>& files) {
  auto [body, ctype] = multipart_body(fields, files);
  return request("POST", target, body, ctype);
}

std::string Client::raw(const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(host_), port_));
  beast::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  char buf[65536];
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t n) {
      out.append(buf, n);
      if (!e) next();
    });
  };
  next();
  io.run_for(timeout);
  return out;
}

Client::Streamed Client::stream_body(const std::string& head, std::uint64_t body_bytes,
                                     std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(host_), port_));
  Streamed out;
  auto t0 = std::chrono::steady_clock::now();
  const std::string filler(256 * 1024, 'x');
  std::function<void()> write_more = [&] {
    if (out.answered_after || out.body_sent >= body_bytes) return;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), body_bytes - out.body_sent));
    asio::async_write(s, asio::buffer(filler.data(), n), [&](beast::error_code e, std::size_t k) {
      out.body_sent += k;
      if (!e) write_more();
    });
  };
  asio::async_write(s, asio::buffer(head), [&](beast::error_code e, std::size_t) {
    if (!e) write_more();
  });
  char buf[65536];
  std::function<void()> read_more = [&] {
    s.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t n) {
      if (n > 0 && !out.answered_after)
        out.answered_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      out.reply.append(buf, n);
      if (!e) return read_more();
      beast::error_code ignored;
      s.close(ignored);  // the server is done: a pending write ends too
    });
  };
  read_more();
  io.run_for(timeout);
  return out;
}

struct RawConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  bool closed = false;
};

RawConnection::RawConnection(unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->socket.set_option(tcp::no_delay(true));
}
RawConnection::~RawConnection() = default;

void RawConnection::send(const std::string& bytes) {
  beast::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
}

std::string RawConnection::receive(std::chrono::milliseconds timeout) {
  if (impl_->closed) return {};
  char buf[65536];
  std::size_t got = 0;
  bool done = false;
  impl_->socket.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t n) {
    got = n;
    done = e != asio::error::operation_aborted;
    if (e && done) impl_->closed = true;
  });
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    impl_->socket.cancel();
    impl_->io.restart();
    impl_->io.run();
  }
  return std::string(buf, got);
}

std::string RawConnection::receive_all(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (!impl_->closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    out += receive(left);
  }
  return out;
}

bool RawConnection::closed_by_server() const { return impl_->closed; }

TestServer::TestServer(const platform::web::Router& router, platform::web::ServerOptions options) {
  options.host = "127.0.0.1";
  options.port = 0;
  if (options.threads == 0) options.threads = 4;
  if (!options.log) options.log = [](std::string_view) {};
  server_ = std::make_unique<platform::web::Server>(router, std::move(options));
  server_->start();
}
TestServer::~TestServer() { server_->stop(std::chrono::milliseconds(2000)); }

std::filesystem::path fixtures_dir() { return NOVATRIO_FIXTURES_DIR; }
std::filesystem::path own_fixtures_dir() { return NOVATRIO_OWN_FIXTURES_DIR; }

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testkit

namespace testkit {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) setenv("TZ", previous_->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace testkit
