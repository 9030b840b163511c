// Request bodies: read in chunks within the route's limit, multipart into
// the streaming parser (files to disk), anything else into memory; a large
// body first waits for one of a few slots.
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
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

// A body that breaks the HTTP syntax (a bad chunk size) gets an answer;
// a peer that went away does not.
bool is_syntax_error(const beast::error_code& ec) {
  static const auto& http_errors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  return ec.category() == http_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class BodyReader {
 public:
  BodyReader(Server::Impl& server, HttpStream& stream, ReadBuffer& buffer, RequestParser& parser)
      : server_(server), opt_(server.opt), stream_(stream), buffer_(buffer), parser_(parser) {}

  awaitable<void> read(Request& req, const Route& route);

 private:
  platform::http::MultipartParser multipart_parser(const platform::http::ContentType& ctype,
                                                   std::size_t limit) const;
  awaitable<void> pump(std::size_t limit, const std::function<void(std::string_view)>& sink);
  awaitable<void> enter_gate(GatePass& pass);
  std::string word(Cause cause) const { return server_.dispatcher.router().word(cause); }

  Server::Impl& server_;
  const ServerOptions& opt_;
  HttpStream& stream_;
  ReadBuffer& buffer_;
  RequestParser& parser_;
};

awaitable<void> BodyReader::read(Request& req, const Route& route) {
  auto ctype = platform::http::parse_content_type(std::string(parser_.get()[bhttp::field::content_type]));
  bool multipart = ctype.mime == "multipart/form-data";
  std::size_t limit = route.body_limit.value_or(opt_.max_body_bytes);
  if (!multipart) limit = std::min(limit, opt_.max_body_bytes);  // held in memory
  if (parser_.content_length() && *parser_.content_length() > limit) throw BodyError{413, status_text(413)};
  if (parser_.is_done()) {
    if (multipart) throw BodyError{400, word(Cause::empty_multipart)};
    co_return;
  }
  std::optional<platform::http::MultipartParser> mp;
  if (multipart) mp.emplace(multipart_parser(ctype, limit));
  co_await pump(limit, [&](std::string_view piece) {
    if (mp) mp->feed(piece);
    else req.body.append(piece);
  });
  if (mp) {
    auto result = mp->finish();
    req.form = std::move(result.fields);
    for (auto& f : result.files) {
      std::string name = f.field_name;
      req.files.emplace_back(std::move(name), std::make_shared<const platform::http::UploadedFile>(std::move(f)));
    }
  } else if (ctype.mime == "application/x-www-form-urlencoded") {
    req.form = platform::http::parse_urlencoded(req.body);
  }
}

platform::http::MultipartParser BodyReader::multipart_parser(const platform::http::ContentType& ctype,
                                                             std::size_t limit) const {
  auto b = ctype.param("boundary");
  if (!b || b->empty()) throw BodyError{400, word(Cause::missing_boundary)};
  platform::http::MultipartLimits lim;
  lim.max_total_bytes = limit;
  lim.max_text_bytes = opt_.max_form_text_bytes;
  lim.memory_threshold = opt_.file_memory_threshold;
  lim.temp_dir = opt_.temp_dir;
  return platform::http::MultipartParser(*b, lim);
}

// Passes the body on in chunks. A large body first waits for a slot (an
// asynchronous wait: the loop serves the others meanwhile), so that only a
// few are being read at any time.
awaitable<void> BodyReader::pump(std::size_t limit, const std::function<void(std::string_view)>& sink) {
  GatePass pass;
  if (parser_.content_length() && *parser_.content_length() > opt_.large_body_bytes) co_await enter_gate(pass);
  if (beast::iequals(parser_.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    co_await bhttp::async_write(stream_, cont, asio::use_awaitable);
  }
  stream_.expires_after(opt_.body_timeout);
  std::vector<char> chunk(64 * 1024);
  std::size_t total = 0;
  while (!parser_.is_done()) {
    parser_.get().body().data = chunk.data();
    parser_.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, tuple_awaitable);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (is_syntax_error(ec)) throw BodyError{400, status_text(400)};
    if (ec) throw boost::system::system_error(ec);
    std::size_t got = chunk.size() - parser_.get().body().size;
    total += got;
    if (total > limit) throw BodyError{413, status_text(413)};
    if (!pass && total > opt_.large_body_bytes) {
      co_await enter_gate(pass);  // a body of no declared length grew large
      stream_.expires_after(opt_.body_timeout);
    }
    sink(std::string_view(chunk.data(), got));
  }
}

awaitable<void> BodyReader::enter_gate(GatePass& pass) {
  bool admitted = co_await server_.large_bodies.async_enter(asio::use_awaitable);
  if (!admitted) throw BodyError{503, word(Cause::stopping)};
  pass.hold(server_.large_bodies);
}

}  // namespace

awaitable<std::optional<Response>> take_body(Server::Impl& server, HttpStream& stream, ReadBuffer& buffer,
                                             RequestParser& parser, Request& req, const Route& route) {
  int status = 0;
  std::string text;
  try {
    BodyReader reader(server, stream, buffer, parser);
    co_await reader.read(req, route);
    co_return std::nullopt;
  } catch (const BodyError& e) {
    status = e.status;
    text = e.detail;
  }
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
