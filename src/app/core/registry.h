#pragma once
// Helpers shared by the registers: operation log writer, pagination,
// checkbox truth and LIKE patterns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/models.h"
#include "app/core/render.h"
#include "platform/sql/db.h"
#include "platform/web/json.h"

namespace novatrio {

// JSON text as the log stores it: ", " and ": " separators, non-ASCII as is.
std::string log_json(const platform::Json& value);

// Adds an entry to the caller's session (not committed). Nothing without a user;
// an empty or null map stores null details.
void log_operazione(platform::sql::Session& db, const Utente* utente, const std::string& azione,
                    const std::string& entita, std::optional<std::int64_t> entita_id,
                    const platform::Json& dettagli = nullptr);

struct PageInfo {
  std::size_t page = 1, pages = 1, total = 0, first = 0, last = 0;  // [first, last) of the items
  std::optional<std::size_t> prev_page, next_page;
};
PageInfo paginate_info(std::size_t total, long long page, std::size_t per_page = 5);
// The pagination helper's result as a template value: entries, page, pages,
// total, prev_page, next_page.
jinja::Value paginate(const jinja::List& items, long long page, std::size_t per_page = 5);
// The same shape for a page whose entries were fetched by the caller (a
// query with LIMIT and OFFSET from `info`).
jinja::Value page_value(const PageInfo& info, jinja::List entries);

// A form value counts as true when, trimmed and lower-cased, it is one of
// "1", "true", "on", "yes", "si", "sì", "y".
bool truthy(const std::optional<std::string>& value);

// "%<text with \ before %, _ and \>%" ("%" for an empty text): a literal
// substring for LIKE ? ESCAPE '\' (SQLite's LIKE already folds A to Z).
std::string contains_pattern(std::string_view text);
// The same of the trimmed text.
std::string like_pattern(const std::optional<std::string>& text);

std::string trim(std::string_view s);
std::string ascii_upper(std::string s);
std::string ascii_lower(std::string s);

}  // namespace novatrio
