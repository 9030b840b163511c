// Request bodies: read in chunks within the route's limit, anything but
// multipart into memory, multipart into the streaming parser on the upload
// pool (its files to disk); a large body first waits for one of a few slots.
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/http/form.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/web/error.h"
#include "platform/web/http_types.h"
#include "platform/web/run_on.h"

namespace platform::web::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using platform::http::BodyError;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 64 * 1024;

// A body that breaks the HTTP syntax (a bad chunk size) gets an answer;
// a peer that went away does not.
bool is_syntax_error(const beast::error_code& ec) {
  static const auto& http_errors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  return ec.category() == http_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class BodyReader {
 public:
  BodyReader(Server::Impl& server, HttpStream& stream, ReadBuffer& buffer, RequestParser& parser)
      : server_(server), opt_(server.opt), stream_(stream), buffer_(buffer), parser_(parser), chunk_(kChunkBytes) {}

  awaitable<void> read(Request& req, const Route& route);

 private:
  awaitable<void> read_in_memory(Request& req, const platform::http::ContentType& ctype);
  awaitable<void> read_multipart(Request& req, const platform::http::ContentType& ctype);
  platform::http::MultipartParser multipart_parser(const platform::http::ContentType& ctype) const;
  awaitable<void> begin();
  awaitable<std::string_view> next_piece();
  awaitable<void> enter_gate();
  std::string word(Cause cause) const { return server_.dispatcher.router().word(cause); }

  Server::Impl& server_;
  const ServerOptions& opt_;
  HttpStream& stream_;
  ReadBuffer& buffer_;
  RequestParser& parser_;
  std::vector<char> chunk_;
  std::size_t limit_ = 0;
  std::size_t total_ = 0;
  GatePass pass_;
};

awaitable<void> BodyReader::read(Request& req, const Route& route) {
  auto ctype = platform::http::parse_content_type(std::string(parser_.get()[bhttp::field::content_type]));
  bool multipart = ctype.mime == "multipart/form-data";
  limit_ = route.body_limit.value_or(opt_.max_body_bytes);
  if (!multipart) limit_ = std::min(limit_, opt_.max_body_bytes);  // held in memory
  if (parser_.content_length() && *parser_.content_length() > limit_) throw BodyError{413, status_text(413)};
  if (parser_.is_done()) {
    if (multipart) throw BodyError{400, word(Cause::empty_multipart)};
    co_return;
  }
  if (multipart) co_await read_multipart(req, ctype);
  else co_await read_in_memory(req, ctype);
}

awaitable<void> BodyReader::read_in_memory(Request& req, const platform::http::ContentType& ctype) {
  co_await begin();
  while (!parser_.is_done()) {
    std::string_view piece = co_await next_piece();
    req.body.append(piece);
  }
  if (ctype.mime == "application/x-www-form-urlencoded") req.form = platform::http::parse_urlencoded(req.body);
}

// The parser works on the upload pool, where it creates, writes and
// removes its files: the loop reads a piece, hands it over and reads the
// next once the parser took it. A slow disk so holds up this upload alone,
// and never more than a piece of it is in memory: the rest waits in the
// sender's socket.
awaitable<void> BodyReader::read_multipart(Request& req, const platform::http::ContentType& ctype) {
  auto disk = server_.upload_pool->get_executor();
  std::optional<platform::http::MultipartParser> mp(multipart_parser(ctype));
  std::exception_ptr failed;
  try {
    co_await begin();
    while (!parser_.is_done()) {
      std::string_view piece = co_await next_piece();
      if (!piece.empty()) co_await run_on(disk, [&] { mp->feed(piece); });
    }
    auto result = co_await run_on(disk, [&] { return mp->finish(); });
    req.form = std::move(result.fields);
    for (auto& f : result.files) {
      std::string name = f.field_name;
      req.files.emplace_back(std::move(name), std::make_shared<const platform::http::UploadedFile>(std::move(f)));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Refused, or cut off: whatever was written goes, on the pool too.
    co_await run_on(disk, [&] { mp.reset(); });
    std::rethrow_exception(failed);
  }
}

platform::http::MultipartParser BodyReader::multipart_parser(const platform::http::ContentType& ctype) const {
  auto b = ctype.param("boundary");
  if (!b || b->empty()) throw BodyError{400, word(Cause::missing_boundary)};
  platform::http::MultipartLimits lim;
  lim.max_total_bytes = limit_;
  lim.max_text_bytes = opt_.max_form_text_bytes;
  lim.memory_threshold = opt_.file_memory_threshold;
  lim.temp_dir = opt_.temp_dir;
  lim.before_write = opt_.before_upload_write;
  return platform::http::MultipartParser(*b, lim);
}

// A large body first waits for a slot (an asynchronous wait: the loop
// serves the others meanwhile), so that only a few are being read at any
// time; a client waiting for "100 Continue" is then invited to send.
awaitable<void> BodyReader::begin() {
  if (parser_.content_length() && *parser_.content_length() > opt_.large_body_bytes) co_await enter_gate();
  if (beast::iequals(parser_.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    co_await bhttp::async_write(stream_, cont, asio::use_awaitable);
  }
  stream_.expires_after(opt_.body_timeout);
  // Reads take what the buffer has room for: without room, 512 bytes each
  // (take_body gives the room back).
  buffer_.reserve(kChunkBytes);
}

// What the next read brought of the body (maybe nothing: a chunk's header
// alone), within the limit.
awaitable<std::string_view> BodyReader::next_piece() {
  parser_.get().body().data = chunk_.data();
  parser_.get().body().size = chunk_.size();
  auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, tuple_awaitable);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (is_syntax_error(ec)) throw BodyError{400, status_text(400)};
  if (ec) throw boost::system::system_error(ec);
  std::size_t got = chunk_.size() - parser_.get().body().size;
  total_ += got;
  if (total_ > limit_) throw BodyError{413, status_text(413)};
  if (!pass_ && total_ > opt_.large_body_bytes) {
    co_await enter_gate();  // a body of no declared length grew large
    stream_.expires_after(opt_.body_timeout);
  }
  co_return std::string_view(chunk_.data(), got);
}

awaitable<void> BodyReader::enter_gate() {
  bool admitted = co_await server_.large_bodies.async_enter(asio::use_awaitable);
  if (!admitted) throw BodyError{503, word(Cause::stopping)};
  pass_.hold(server_.large_bodies);
}

}  // namespace

awaitable<std::optional<Response>> take_body(Server::Impl& server, HttpStream& stream, ReadBuffer& buffer,
                                             RequestParser& parser, Request& req, const Route& route) {
  int status = 0;
  std::string text;
  try {
    BodyReader reader(server, stream, buffer, parser);
    co_await reader.read(req, route);
    buffer.shrink_to_fit();
    co_return std::nullopt;
  } catch (const BodyError& e) {
    status = e.status;
    text = e.detail;
  }
  buffer.shrink_to_fit();
  // Through the error renderer like every other refusal: a person posting
  // too much sees the site's error page, a script the JSON.
  auto render = [&] {
    return server.dispatcher.shielded(req, [&]() -> Response { throw HttpError(status, text); }, &route);
  };
  auto where = server.executor_for(&route);
  if (!where) co_return render();
  co_return co_await run_on(*where, render);
}

}  // namespace platform::web::internal
