#include "platform/sql/text_index.h"

#include <algorithm>
#include <thread>

namespace platform::sql {

namespace {

std::string quoted(std::string_view id) {
  std::string out = "\"";
  for (char c : id) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& cols, std::string_view prefix, const std::string& transform = {}) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    std::string col = std::string(prefix) + quoted(c);
    out += transform.empty() ? col : transform + "(" + col + ")";
  }
  return out;
}

// Code points in valid UTF-8 without NUL; std::nullopt otherwise.
std::optional<std::size_t> utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b == 0 ? 0 : b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

// A row containing the text contains each of its parts, so a phrase over
// the first characters narrows just as safely. Its cost grows with the
// number of trigrams times their occurrences in a row, so it stays bounded
// whatever the length of the text.
constexpr std::size_t kMaxPhraseChars = 24;

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen++ == n) break;
  }
  return s.substr(0, i);
}

}  // namespace

namespace {

// Beside the side table: the rows a bulk write left to index (key ranges of
// the indexed table), and, inside a bulk write's own transaction only, the
// key above which its insert trigger is held back.
std::string backlog_table(const TrigramIndex& ix) { return quoted(ix.name + "_backlog"); }
std::string suspended_table(const TrigramIndex& ix) { return quoted(ix.name + "_suspended"); }

// Indexes the rows with keys from lo to hi that the side table lacks;
// returns how many.
std::int64_t index_range(Session& s, const TrigramIndex& ix, std::int64_t lo, std::int64_t hi) {
  const std::string name = quoted(ix.name), key = quoted(ix.key);
  return s.exec("INSERT INTO " + name + " (rowid, " + joined(ix.columns, "") + ") SELECT " + key + ", " +
                    joined(ix.columns, "", ix.transform) + " FROM " + quoted(ix.table) + " WHERE " + key +
                    " BETWEEN ? AND ? AND " + key + " NOT IN (SELECT rowid FROM " + name +
                    " WHERE rowid BETWEEN ? AND ?)",
                lo, hi, lo, hi);
}

// Creates a trigger, or replaces one whose stored statement differs (an
// earlier definition): SQLite keeps the statement from the trigger's name
// on, after "CREATE TRIGGER ".
void ensure_trigger(Session& s, const std::string& name, const std::string& definition) {
  const std::string statement = "CREATE TRIGGER " + quoted(name) + " " + definition;
  auto stored = s.scalar<std::optional<std::string>>(
      "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", name);
  if (stored == statement) return;
  s.exec("DROP TRIGGER IF EXISTS " + quoted(name));
  s.exec(statement);
}

}  // namespace

void ensure_trigram_index(Session& s, const TrigramIndex& ix) {
  const std::string name = quoted(ix.name), table = quoted(ix.table), key = quoted(ix.key);
  const std::string cols = joined(ix.columns, ""), news = joined(ix.columns, "new.", ix.transform);
  s.begin_write();
  bool exists = s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", ix.name) > 0;
  s.exec("CREATE TABLE IF NOT EXISTS " + backlog_table(ix) +
         " (first_key INTEGER NOT NULL, last_key INTEGER NOT NULL)");
  s.exec("CREATE TABLE IF NOT EXISTS " + suspended_table(ix) + " (above INTEGER NOT NULL)");
  // Never committed by a bulk write; a trigger held back for good would
  // leave every new row out of the index.
  s.exec("DELETE FROM " + suspended_table(ix));
  if (!exists) {
    s.exec("CREATE VIRTUAL TABLE " + name + " USING fts5(" + cols + ", tokenize = 'trigram')");
    s.exec("INSERT INTO " + name + " (rowid, " + cols + ") SELECT " + key + ", " +
           joined(ix.columns, "", ix.transform) + " FROM " + table);
  } else {
    for (const auto& r : s.query("SELECT first_key, last_key FROM " + backlog_table(ix)))
      index_range(s, ix, r.get<std::int64_t>(0), r.get<std::int64_t>(1));
  }
  s.exec("DELETE FROM " + backlog_table(ix));
  const std::string insert_new = "INSERT INTO " + name + " (rowid, " + cols + ") VALUES (new." + key + ", " + news + ");";
  const std::string delete_old = "DELETE FROM " + name + " WHERE rowid = old." + key + ";";
  ensure_trigger(s, ix.name + "_ai",
                 "AFTER INSERT ON " + table + " WHEN NOT EXISTS (SELECT 1 FROM " + suspended_table(ix) +
                     " WHERE new." + key + " > above) BEGIN " + insert_new + " END");
  ensure_trigger(s, ix.name + "_ad", "AFTER DELETE ON " + table + " BEGIN " + delete_old + " END");
  ensure_trigger(s, ix.name + "_au",
                 "AFTER UPDATE OF " + key + ", " + cols + " ON " + table + " BEGIN " + delete_old + " " + insert_new +
                     " END");
  s.commit();
}

void drop_trigram_index(Session& s, const std::string& name) {
  s.begin_write();
  for (const char* suffix : {"_ai", "_ad", "_au"}) s.exec("DROP TRIGGER IF EXISTS " + quoted(name + suffix));
  s.exec("DROP TABLE IF EXISTS " + quoted(name));
  for (const char* suffix : {"_backlog", "_suspended"}) s.exec("DROP TABLE IF EXISTS " + quoted(name + suffix));
  s.commit();
}

void without_trigram_index(Session& s, const TrigramIndex& ix, const std::function<void()>& write) {
  const std::string key = quoted(ix.key), highest = "SELECT COALESCE(MAX(" + key + "), 0) FROM " + quoted(ix.table);
  s.begin_write();
  const auto above = s.scalar<std::int64_t>(highest);
  s.exec("INSERT INTO " + suspended_table(ix) + " (above) VALUES (?)", above);
  const std::int64_t mark = s.last_insert_id();
  const std::string resume = "DELETE FROM " + suspended_table(ix) + " WHERE rowid = ?";
  try {
    write();
  } catch (...) {
    // The caller rolls back; should it commit instead, the trigger works.
    try {
      s.exec(resume, mark);
    } catch (...) {
    }
    throw;
  }
  s.exec(resume, mark);
  const auto last = s.scalar<std::int64_t>(highest);
  if (last > above)
    s.exec("INSERT INTO " + backlog_table(ix) + " (first_key, last_key) VALUES (?, ?)", above + 1, last);
}

std::uint64_t trigram_backlog_rows(Session& s, const TrigramIndex& ix) {
  const std::string key = "t." + quoted(ix.key);
  return static_cast<std::uint64_t>(s.scalar<std::int64_t>("SELECT COUNT(*) FROM " + backlog_table(ix) + " b JOIN " +
                                                           quoted(ix.table) + " t ON " + key +
                                                           " BETWEEN b.first_key AND b.last_key"));
}

std::uint64_t catch_up_trigram_index(Session& s, const TrigramIndex& ix, const CatchUp& options) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t total = trigram_backlog_rows(s, ix);
  std::uint64_t done = 0;
  // Keys per transaction, fitted to the budget as the work goes (a key
  // range holds at most as many rows, fewer where rows were deleted).
  std::int64_t span = 1'000;
  for (bool first = true;; first = false) {
    if (!first && options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
    s.begin_write();
    const auto t0 = Clock::now();
    auto entry = s.query_one("SELECT rowid, first_key, last_key FROM " + backlog_table(ix) +
                             " ORDER BY first_key LIMIT 1");
    if (!entry) {
      s.commit();
      break;
    }
    const auto id = entry->get<std::int64_t>(0), lo = entry->get<std::int64_t>(1), last = entry->get<std::int64_t>(2);
    const std::int64_t hi = last - lo < span ? last : lo + span - 1;
    done += static_cast<std::uint64_t>(index_range(s, ix, lo, hi));
    if (hi == last)
      s.exec("DELETE FROM " + backlog_table(ix) + " WHERE rowid = ?", id);
    else
      s.exec("UPDATE " + backlog_table(ix) + " SET first_key = ? WHERE rowid = ?", hi + 1, id);
    s.commit();
    const double took = std::max(1.0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const double fitted = static_cast<double>(span) * static_cast<double>(options.budget.count()) / took;
    span = static_cast<std::int64_t>(std::clamp(fitted, static_cast<double>(span) / 4, static_cast<double>(span) * 4));
    span = std::clamp<std::int64_t>(span, 100, 1'000'000);
    if (options.progress) options.progress(std::min(done, total), total);
  }
  if (options.progress) options.progress(total, total);
  return done;
}

namespace {

std::string pending(const TrigramIndex& ix, const std::string& select, std::size_t rows) {
  return "SELECT " + select + " FROM " + backlog_table(ix) + " b JOIN " + quoted(ix.table) + " t ON t." +
         quoted(ix.key) + " BETWEEN b.first_key AND b.last_key LIMIT " + std::to_string(rows);
}

}  // namespace

std::string trigram_pending_rows(const TrigramIndex& ix, std::size_t rows) {
  std::string select = "t." + quoted(ix.key) + " AS " + quoted(ix.key);
  for (const auto& c : ix.columns) {
    const std::string col = "t." + quoted(c);
    select += ", " + (ix.transform.empty() ? col : ix.transform + "(" + col + ")") + " AS " + quoted(c);
  }
  return pending(ix, select, rows);
}

std::string trigram_pending_keys(const TrigramIndex& ix, std::size_t rows) {
  // Its own LIMIT, not that of a compound SELECT it joins.
  return "SELECT * FROM (" + pending(ix, "t." + quoted(ix.key), rows) + ")";
}

std::optional<std::string> trigram_match(std::string_view text, std::span<const std::string> columns) {
  auto n = utf8_length(text);
  if (!n || *n < 3) return std::nullopt;
  text = first_chars(text, kMaxPhraseChars);
  std::string out;
  if (!columns.empty()) {
    out = "{";
    for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? " " : "") + quoted(columns[i]);
    out += "} : ";
  }
  return out + quoted(text);
}

std::string trigram_keys(const TrigramIndex& index) { return "SELECT rowid FROM " + quoted(index.name); }

std::string trigram_recent_keys(const TrigramIndex& index, std::size_t rows) {
  const std::string key = quoted(index.key);
  return trigram_keys(index) + " WHERE rowid >= (SELECT MIN(k) FROM (SELECT " + key + " AS k FROM " +
         quoted(index.table) + " ORDER BY " + key + " DESC LIMIT " + std::to_string(rows) + "))";
}

std::string trigram_condition(const TrigramIndex& index) { return quoted(index.name) + " MATCH ?"; }

std::string trigram_narrow(const TrigramIndex& index) {
  return quoted(index.key) + " IN (" + trigram_keys(index) + " WHERE " + trigram_condition(index) + " UNION " +
         trigram_pending_keys(index) + ")";
}

namespace {

std::string prefix_index_name(const PrefixIndex& ix, const std::string& column) {
  return ix.table + "_" + column + "_" + (ix.transform.empty() ? "raw" : ix.transform) + "_prefix";
}

std::string transformed(const PrefixIndex& ix, const std::string& column, std::string_view alias = {}) {
  std::string col = (alias.empty() ? "" : quoted(alias) + ".") + quoted(column);
  return ix.transform.empty() ? col : ix.transform + "(" + col + ")";
}

}  // namespace

void ensure_prefix_index(Session& s, const PrefixIndex& ix) {
  s.begin_write();
  for (const auto& c : ix.columns)
    s.exec("CREATE INDEX IF NOT EXISTS " + quoted(prefix_index_name(ix, c)) + " ON " + quoted(ix.table) + " (" +
           transformed(ix, c) + ")");
  s.commit();
}

std::string prefix_condition(const PrefixIndex& ix, std::string_view text, std::vector<Value>& args,
                             std::span<const std::string> columns, std::string_view alias) {
  if (text.empty()) return "1 = 1";
  // Every text beginning with `text` sorts (bytewise, as the index does)
  // from it up to, not including, it with its last byte one higher; no
  // UTF-8 byte is 0xFF, and a NUL ends SQLite's texts, so both are cut.
  std::string low(text.substr(0, text.find('\0')));
  while (!low.empty() && static_cast<unsigned char>(low.back()) == 0xFF) low.pop_back();
  if (low.empty()) return "1 = 1";
  std::string high = low;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  std::string out;
  for (const auto& c : ix.columns) {
    if (!columns.empty() && std::find(columns.begin(), columns.end(), c) == columns.end()) continue;
    const std::string t = transformed(ix, c, alias);
    out += (out.empty() ? "(" : " OR (") + t + " >= ? AND " + t + " < ?)";
    args.emplace_back(low);
    args.emplace_back(high);
  }
  return out.empty() ? "0 = 1" : "(" + out + ")";
}

std::string short_text_narrow(const TrigramIndex& index, std::size_t rows, const PrefixIndex& prefix,
                              std::string_view text, std::vector<Value>& args, std::span<const std::string> columns) {
  return quoted(index.key) + " IN (" + trigram_recent_keys(index, rows) + " UNION " + trigram_pending_keys(index) +
         " UNION SELECT " + quoted(index.key) +
         " FROM " + quoted(prefix.table) + " WHERE " + prefix_condition(prefix, text, args, columns) + ")";
}

}  // namespace platform::sql
