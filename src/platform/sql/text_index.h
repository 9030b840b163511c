#pragma once
// Substring search through an FTS5 trigram side table.
//
// The side table holds a copy of some text columns of a table, keyed by its
// rowid, and triggers keep it in step. Its MATCH finds a superset of the rows
// whose columns contain a text ASCII-case-insensitively (the trigram
// tokenizer folds case more widely), so callers use it to narrow the rows
// and keep their exact LIKE on what it returns.

#include <chrono>
#include <cstdint>
#include <functional>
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
// a side table created now is filled from the rows already there, and so
// are the rows a bulk write left to index (a crash or a stop before its
// catch-up ended). Triggers of an earlier definition are replaced. Never
// touches the indexed table itself.
void ensure_trigram_index(Session& s, const TrigramIndex& index);

// Removes a side table and its triggers (a side table replaced by another).
void drop_trigram_index(Session& s, const std::string& name);

// Runs `write` inside the caller's write transaction with the insert
// trigger held back for the rows it adds above the table's highest key:
// those are recorded, in the same transaction, as the index's backlog
// instead of being indexed one by one, which costs most of a bulk insert's
// time under the write lock. Rows below that key, updates and deletes are
// indexed as ever. Other connections never see the trigger held back: it
// is resumed before the transaction can commit. Until
// catch_up_trigram_index has run, searches through the side table miss
// the backlog's rows (trigram_pending_rows reaches some of them).
void without_trigram_index(Session& s, const TrigramIndex& index, const std::function<void()>& write);

struct CatchUp {
  // The write lock is held about this long per transaction, then let go
  // for `pause`: long enough for a writer waiting through SQLite's busy
  // handler, which looks again every 100 ms at most, to take it.
  std::chrono::milliseconds budget{200};
  std::chrono::milliseconds pause{150};
  // After each transaction: the backlog's rows indexed so far and in all.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress = {};
};

// Indexes the backlog in short write transactions of its own (none may be
// open on `s`), each advancing the backlog with the rows it indexed; a row
// updated meanwhile was indexed by its trigger and is left alone, a
// deleted one is gone. Returns the rows indexed.
std::uint64_t catch_up_trigram_index(Session& s, const TrigramIndex& index, const CatchUp& options = {});

// The rows of the indexed table still waiting in the backlog.
std::uint64_t trigram_backlog_rows(Session& s, const TrigramIndex& index);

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
// The backlog's rows a search looks at besides the side table's, at most:
// a bounded look at what a bulk write added and the side table does not
// hold yet.
inline constexpr std::size_t kPendingRows = 20'000;
// Up to `rows` rows of the backlog as the side table would hold them: the
// key, then each column under its own name, transformed, for a WHERE over
// the side table's columns ("SELECT <key> FROM (...) WHERE ...").
std::string trigram_pending_rows(const TrigramIndex& index, std::size_t rows = kPendingRows);
// The keys of up to `rows` rows of the backlog.
std::string trigram_pending_keys(const TrigramIndex& index, std::size_t rows = kPendingRows);
// The side table's rows matching one bound trigram_match expression.
std::string trigram_condition(const TrigramIndex& index);
// `<key> IN (...)` over the indexed table: its rows matching one bound
// trigram_match expression, and the first kPendingRows of the backlog.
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
// serve: its newest `rows` rows (trigram_recent_keys), the first
// kPendingRows of the backlog, and every row whose
// `prefix` columns (among `columns`, all when empty) begin with `text`,
// which comes transformed as the prefix index's columns are. Appends the
// bound values to args.
std::string short_text_narrow(const TrigramIndex& index, std::size_t rows, const PrefixIndex& prefix,
                              std::string_view text, std::vector<Value>& args,
                              std::span<const std::string> columns = {});

}  // namespace platform::sql
