#pragma once
// The Beast types the HTTP pieces of the server hand each other, and the
// functions they call across files. Only those pieces include it.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/web/server_impl.h"

namespace platform::web::internal {

using HttpStream = boost::beast::tcp_stream;
using ReadBuffer = boost::beast::flat_buffer;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;
using Clock = std::chrono::steady_clock;

// The answer through the dispatcher's finish, written and logged
// (http_connection.cpp).
boost::asio::awaitable<void> respond(Server::Impl& server, HttpStream& stream, const Request& req, Response& res,
                                     bool keep_alive, Clock::time_point t0);

// The body within the route's limits into req; the answer when it is
// refused (413, 400). Throws boost::system::system_error when the peer
// went away (body_reader.cpp).
boost::asio::awaitable<std::optional<Response>> take_body(Server::Impl& server, HttpStream& stream,
                                                          ReadBuffer& buffer, RequestParser& parser, Request& req,
                                                          const Route& route);

// The handshake of an upgrade request and the WebSocket's life after it
// (ws_session.cpp).
boost::asio::awaitable<void> serve_websocket(Server::Impl& server, HttpStream stream, UpgradeRequest upgrade,
                                             Request& req, std::uint64_t conn_id);

}  // namespace platform::web::internal
