#include "app/core/list_chunks.h"

#include <charconv>

#include "platform/http/form.h"

namespace novatrio {

ListChunk read_list_chunk(const platform::web::Request& req, std::size_t limit) {
  ListChunk c;
  c.limit = limit;
  if (auto da = req.query_value("da")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(da->data(), da->data() + da->size(), n);
    if (ec == std::errc() && end == da->data() + da->size()) c.offset = n;
  }
  c.rows_only = req.query_value("parte") == "righe";
  return c;
}

std::string next_chunk_url(const platform::web::Request& req, const ListChunk& chunk, std::size_t total) {
  if (chunk.offset + chunk.limit >= total) return {};
  platform::web::Fields query;
  for (const auto& [k, v] : req.query)
    if (k != "da" && k != "parte") query.emplace_back(k, v);
  query.emplace_back("da", std::to_string(chunk.offset + chunk.limit));
  return req.path + "?" + platform::http::urlencode(query);
}

}  // namespace novatrio
