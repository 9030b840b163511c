#pragma once
// Substring search through an FTS5 trigram side table.
//
// The side table holds a copy of some text columns of a table, keyed by its
// rowid, and triggers keep it in step. Its MATCH finds a superset of the rows
// whose columns contain a text ASCII-case-insensitively (the trigram
// tokenizer folds case more widely), so callers use it to narrow the rows
// and keep their exact LIKE on what it returns.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/db.h"

namespace platform::sql {

struct TrigramIndex {
  std::string name;                  // the FTS5 table
  std::string table;                 // the indexed table (rowid = its integer key)
  std::string key = "id";            // that key's column
  std::vector<std::string> columns;  // text columns copied into the index
  // An SQL function of one text (see PoolOptions::text_functions) applied
  // to each copied value, e.g. folding case and accents; empty: copied as is.
  // Searches then compare against the side table's own columns.
  std::string transform = {};
};

// Creates the side table and its triggers when missing, in one transaction;
// a side table created now is filled from the rows already there. Never
// touches the indexed table itself.
void ensure_trigram_index(Session& s, const TrigramIndex& index);

// Removes a side table and its triggers (a side table replaced by another).
void drop_trigram_index(Session& s, const std::string& name);

// The MATCH expression for rows containing `text` literally in any of
// `columns` (all of the index's when empty). std::nullopt when trigrams
// cannot serve the text: fewer than 3 characters, invalid UTF-8 or NUL.
// Only the first characters of a long text go into the expression: the
// rows it matches are still a superset, at a cost that does not grow with
// the text.
std::optional<std::string> trigram_match(std::string_view text, std::span<const std::string> columns = {});

// The keys of the indexed rows, selected from the side table; a WHERE over
// the side table's columns and trigram_condition may follow.
std::string trigram_keys(const TrigramIndex& index);
// The keys of the side table's rows for the newest `rows` keys of the
// indexed table, a bounded scan for a text trigrams cannot serve; " AND "
// and a condition over the side table's columns may follow.
std::string trigram_recent_keys(const TrigramIndex& index, std::size_t rows);
// The side table's rows matching one bound trigram_match expression.
std::string trigram_condition(const TrigramIndex& index);
// `<key> IN (...)` over the indexed table: its rows matching one bound
// trigram_match expression.
std::string trigram_narrow(const TrigramIndex& index);

// Texts trigrams cannot serve match the start of a few columns instead,
// through one index per column over its transformed value, so that a
// search examines only the rows it finds whatever the table's size.
struct PrefixIndex {
  std::string table;                 // the indexed table
  std::vector<std::string> columns;  // each gets "<table>_<column>_<transform or 'raw'>_prefix"
  std::string transform = {};        // as TrigramIndex::transform; the text must come transformed alike
};

// Creates the indexes when missing.
void ensure_prefix_index(Session& s, const PrefixIndex& index);

// The condition that the transformed value of one of `columns` (those of
// the index among them; all of the index's when empty) begins with
// `text`, for a WHERE over the indexed table (named `alias` when given);
// appends its bound values to `args`. Nothing matches when no column is
// the index's; everything when the text is empty.
std::string prefix_condition(const PrefixIndex& index, std::string_view text, std::vector<Value>& args,
                             std::span<const std::string> columns = {}, std::string_view alias = {});

// `<key> IN (...)` over the indexed table, for a text trigram_match cannot
// serve: its newest `rows` rows (trigram_recent_keys), and every row whose
// `prefix` columns (among `columns`, all when empty) begin with `text`,
// which comes transformed as the prefix index's columns are. Appends the
// bound values to args.
std::string short_text_narrow(const TrigramIndex& index, std::size_t rows, const PrefixIndex& prefix,
                              std::string_view text, std::vector<Value>& args,
                              std::span<const std::string> columns = {});

}  // namespace platform::sql
