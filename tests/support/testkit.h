#pragma once
// Test helpers: a temporary folder, a real server on an ephemeral port, and
// clients that talk to it over a socket as a browser would.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/json.h"
#include "platform/web/server.h"

namespace testkit {

using Fields = std::vector<std::pair<std::string, std::string>>;
using platform::Json;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Reply {
  int status = 0;
  Fields headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
  Json json() const { return Json::parse(body); }
};

struct FilePart {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

// HTTP/1.1 client with a cookie jar; keeps its connection alive between
// requests and never follows redirects.
class Client {
 public:
  explicit Client(unsigned short port, std::string host = "127.0.0.1");
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& content_type = {}, const Fields& extra_headers = {});
  Reply get(const std::string& target, const Fields& extra_headers = {}) {
    return request("GET", target, {}, {}, extra_headers);
  }
  Reply post_form(const std::string& target, const Fields& fields);
  Reply post_json(const std::string& target, const Json& body);
  Reply post_multipart(const std::string& target, const Fields& fields, const std::vector<FilePart>& files);
  // Cookie jar.
  std::optional<std::string> cookie(const std::string& name) const;
  void set_cookie(const std::string& name, const std::string& value);
  void clear_cookies() { cookies_.clear(); }
  std::string cookie_header() const;
  // Sends raw bytes on a fresh connection and returns what came back until
  // the server closed it or the timeout passed.
  std::string raw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // What came back while a request body was still being sent.
  struct Streamed {
    std::string reply;             // until the server closed or the timeout passed
    std::uint64_t body_sent = 0;   // filler bytes the socket took
    std::optional<std::chrono::milliseconds> answered_after;  // first reply byte
  };
  // Sends `head` on a fresh connection, then `body_bytes` filler bytes,
  // reading all the while; stops sending once an answer arrives.
  Streamed stream_body(const std::string& head, std::uint64_t body_bytes,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  unsigned short port_;
  std::string host_;
  Fields cookies_;
  std::unique_ptr<Impl> impl_;
};

// A connection driven by hand: bytes out, whatever comes back.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port);
  ~RawConnection();
  void send(const std::string& bytes);
  // What the next read brought (empty when nothing came within the
  // timeout or the server had closed).
  std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server closes or the timeout passes.
  std::string receive_all(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closed_by_server() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a multipart/form-data body; returns {body, content type}.
std::pair<std::string, std::string> multipart_body(const Fields& fields, const std::vector<FilePart>& files,
                                                   const std::string& boundary = "----testkitBoundary7MA4YWxk");

// One event loop on its own thread, shared by any number of WebSocket
// clients; clients that outlive it are closed when it goes.
class WsLoop {
 public:
  WsLoop();
  ~WsLoop();
  // No handler runs after this: what the clients gathered may be read.
  void stop();

  struct Impl;

 private:
  friend class WsClient;
  std::unique_ptr<Impl> impl_;
};

struct WsOptions {
  std::string cookie;
  std::optional<std::string> origin;
  // Called on the loop thread for each text frame instead of queueing it.
  std::function<void(std::string&&)> on_frame;
};

// A WebSocket client: frames arrive on a loop thread and wait in a queue,
// so a test can ask "what came" and "did nothing come" without ever
// cancelling a read. Reading starts with start() or the first receive();
// a client never asked stalls, as a browser that stopped reading does.
class WsClient {
 public:
  // Performs the handshake on a loop of its own; throws on failure (e.g. a
  // refused upgrade).
  WsClient(unsigned short port, const std::string& target, const std::string& cookie_header = {});
  // The same on a shared loop.
  WsClient(WsLoop& loop, unsigned short port, const std::string& target, WsOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void start();
  // No further reads: what the server sends piles up in the queue and in
  // the socket buffers.
  void stop_reading();
  // Sends a text frame and waits until it is written; throws on failure.
  void send(const std::string& text);
  // Next text frame, or nullopt when the timeout passed or the socket closed.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Waits until the server closed the connection; its close code, or nothing.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Close code and reason once the server closed the connection.
  std::optional<std::pair<int, std::string>> close_reason() const;
  // Sends a close frame and waits for the server's answer.
  void close();
  bool is_open() const;

  struct Impl;

 private:
  void connect(WsLoop& loop, unsigned short port, const std::string& target, WsOptions options);

  std::unique_ptr<WsLoop> own_loop_;  // declared first: the connection goes before its loop
  std::shared_ptr<Impl> impl_;
};

// A server over a router on an ephemeral loopback port, stopped on destruction.
class TestServer {
 public:
  explicit TestServer(const platform::web::Router& router, platform::web::ServerOptions options = {});
  ~TestServer();
  unsigned short port() const { return server_->port(); }
  Client client() const { return Client(port()); }
  platform::web::Server& server() { return *server_; }

 private:
  std::unique_ptr<platform::web::Server> server_;
};

// Sets the process's time zone (TZ) for its lifetime, then puts back the
// one before, so that later tests of the same binary see the usual zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Third-party files beside the checkout (../shared/fixtures): may be absent.
std::filesystem::path fixtures_dir();
// The project's own fixtures (tests/fixtures): always there.
std::filesystem::path own_fixtures_dir();
// Resident memory of this process, in bytes.
std::uint64_t resident_bytes();
std::string read_file(const std::filesystem::path& p);

}  // namespace testkit
