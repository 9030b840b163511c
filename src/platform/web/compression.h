#pragma once
// gzip for text answers: pages, styles, scripts and JSON travel compressed
// to a client that says it takes gzip.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace platform::web {

// The gzip form (RFC 1952) of `data`; level 1 (fastest) to 9 (smallest).
std::string gzip(std::string_view data, int level = 4);

// Whether an Accept-Encoding header value takes gzip (a q of 0 refuses it).
bool accepts_gzip(std::string_view accept_encoding);

// Compresses the answer in place when it is worth it and allowed: a text
// type, at least kMinCompressBytes, no Content-Encoding of its own, no
// download (Content-Disposition), no partial content. Such answers vary by
// Accept-Encoding, and say so whether or not this client took gzip; a
// strong ETag becomes weak, as the bytes are no longer the file's. Small
// files streamed from disk are read for it; larger ones go as they are.
inline constexpr std::size_t kMinCompressBytes = 1024;
inline constexpr std::size_t kMaxCompressedFile = 4u << 20;
void compress_answer(const Request& req, Response& res);

}  // namespace platform::web
