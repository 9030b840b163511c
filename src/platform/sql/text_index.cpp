#include "platform/sql/text_index.h"

#include <algorithm>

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

void ensure_trigram_index(Session& s, const TrigramIndex& ix) {
  const std::string name = quoted(ix.name), table = quoted(ix.table), key = quoted(ix.key);
  const std::string cols = joined(ix.columns, ""), news = joined(ix.columns, "new.", ix.transform);
  s.begin_write();
  bool exists = s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", ix.name) > 0;
  if (!exists) {
    s.exec("CREATE VIRTUAL TABLE " + name + " USING fts5(" + cols + ", tokenize = 'trigram')");
    s.exec("INSERT INTO " + name + " (rowid, " + cols + ") SELECT " + key + ", " +
           joined(ix.columns, "", ix.transform) + " FROM " + table);
  }
  const std::string insert_new = "INSERT INTO " + name + " (rowid, " + cols + ") VALUES (new." + key + ", " + news + ");";
  const std::string delete_old = "DELETE FROM " + name + " WHERE rowid = old." + key + ";";
  s.exec("CREATE TRIGGER IF NOT EXISTS " + quoted(ix.name + "_ai") + " AFTER INSERT ON " + table + " BEGIN " +
         insert_new + " END");
  s.exec("CREATE TRIGGER IF NOT EXISTS " + quoted(ix.name + "_ad") + " AFTER DELETE ON " + table + " BEGIN " +
         delete_old + " END");
  s.exec("CREATE TRIGGER IF NOT EXISTS " + quoted(ix.name + "_au") + " AFTER UPDATE OF " + key + ", " + cols +
         " ON " + table + " BEGIN " + delete_old + " " + insert_new + " END");
  s.commit();
}

void drop_trigram_index(Session& s, const std::string& name) {
  s.begin_write();
  for (const char* suffix : {"_ai", "_ad", "_au"}) s.exec("DROP TRIGGER IF EXISTS " + quoted(name + suffix));
  s.exec("DROP TABLE IF EXISTS " + quoted(name));
  s.commit();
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
  return quoted(index.key) + " IN (" + trigram_keys(index) + " WHERE " + trigram_condition(index) + ")";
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
  return quoted(index.key) + " IN (" + trigram_recent_keys(index, rows) + " UNION SELECT " + quoted(index.key) +
         " FROM " + quoted(prefix.table) + " WHERE " + prefix_condition(prefix, text, args, columns) + ")";
}

}  // namespace platform::sql
