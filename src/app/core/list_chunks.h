#pragma once
// Long lists arrive in chunks: the page shows the first rows at once, and
// the next ones come as the user scrolls (or follows the "more" link, which
// works without scripts too), always in the list's own order.
#include <cstddef>
#include <string>

#include "platform/web/request.h"

namespace novatrio {

struct ListChunk {
  std::size_t offset = 0;   // `da`: the first row of this chunk
  std::size_t limit = 200;  // rows per chunk
  bool rows_only = false;   // `parte=righe`: just the rows, for the page's script
};

ListChunk read_list_chunk(const platform::web::Request& req, std::size_t limit = 200);

// The address of the chunk after this one (the same filters, `da` moved
// on), or "" when `total` rows end within this chunk.
std::string next_chunk_url(const platform::web::Request& req, const ListChunk& chunk, std::size_t total);

}  // namespace novatrio
