#include "platform/sql/rebuild.h"

#include <algorithm>
#include <string>
#include <vector>

namespace platform::sql {

namespace {

constexpr int kForeignKeyCode = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY

// Foreign-key enforcement off for the guard's life. It can only change
// outside a transaction, so whatever the guarded work left open is rolled
// back first.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Session& s) : s_(s), was_on_(s.scalar<std::int64_t>("PRAGMA foreign_keys") != 0) {
    if (was_on_) s_.exec_script("PRAGMA foreign_keys=OFF");
  }
  ~ForeignKeysOff() {
    try {
      s_.rollback();
      if (was_on_) s_.exec_script("PRAGMA foreign_keys=ON");
    } catch (...) {
      // Nothing sensible is left to do; the caller sees the first error.
    }
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Session& s_;
  bool was_on_;
};

// Every row PRAGMA foreign_key_check reports, as comparable text.
std::vector<std::string> violations(Session& s) {
  std::vector<std::string> out;
  for (const auto& r : s.query("PRAGMA foreign_key_check")) {
    std::string line;
    for (const auto& v : r.values()) line += (is_null(v) ? std::string("NULL") : value_as_text(v)) + '\x1f';
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> stored_columns(Session& s, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : s.query("SELECT name FROM pragma_table_info(?)", table)) out.push_back(r.get<std::string>(0));
  return out;
}

bool exists(Session& s, const std::string& name) {
  return s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = ?", name) > 0;
}

std::string ident_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote_ident(n);
  return out;
}

void raise_sequence(Session& s, const TableBase& t, std::int64_t floor) {
  const std::string& key = t.columns()[*t.key_index()].name;
  std::int64_t top = std::max(
      floor, s.scalar<std::optional<std::int64_t>>("SELECT max(" + quote_ident(key) + ") FROM " + quote_ident(t.name()))
                 .value_or(0));
  if (s.exec("UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?", top, t.name()) == 0)
    s.exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", t.name(), top);
}

// The body of rebuild_table, inside its transaction.
void rebuild_in_transaction(Session& s, const TableBase& t, std::int64_t floor) {
  const std::string& name = t.name();
  const std::vector<std::string> columns = stored_columns(s, name);
  if (columns.empty()) throw Error(kMisuse, "table " + name + " does not exist");
  for (const auto& c : columns)
    if (!t.column_index(c))
      throw Error(kMisuse, "table " + name + ": stored column " + c + " is not declared; rebuilding would lose it");
  // Indexes before triggers; automatic indexes (no SQL) come back with the table.
  std::vector<std::string> attached;
  for (const auto& r : s.query("SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger')"
                               " AND sql IS NOT NULL ORDER BY type, name",
                               name))
    attached.push_back(r.get<std::string>(0));

  const std::string fresh = "_rebuild_" + name;
  if (exists(s, fresh)) throw Error(kMisuse, "table " + fresh + " is in the way of rebuilding " + name);
  s.exec(t.create_table_sql(fresh));
  s.exec("INSERT INTO " + quote_ident(fresh) + " (" + ident_list(columns) + ") SELECT " + ident_list(columns) +
         " FROM " + quote_ident(name));
  s.exec("DROP TABLE " + quote_ident(name));
  s.exec("ALTER TABLE " + quote_ident(fresh) + " RENAME TO " + quote_ident(name));
  for (const auto& sql : attached) s.exec(sql);
  for (const auto& ix : t.indexes()) s.exec(t.index_sql(ix));
  if (t.key_index() && t.columns()[*t.key_index()].autoincrement) {
    s.exec("DELETE FROM sqlite_sequence WHERE name = ?", fresh);
    raise_sequence(s, t, floor);
  }
}

}  // namespace

bool stored_with_autoincrement(Session& s, std::string_view table) {
  auto sql = s.scalar<std::optional<std::string>>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                                                  std::string(table));
  if (!sql) return false;
  std::string upper = *sql;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper.find("AUTOINCREMENT") != std::string::npos;
}

void rebuild_table(Session& s, const TableBase& t, std::int64_t sequence_floor) {
  if (s.in_transaction()) throw Error(kMisuse, "rebuild_table needs a session outside a transaction");
  ForeignKeysOff off(s);
  const std::vector<std::string> before = violations(s);
  s.begin_write();
  rebuild_in_transaction(s, t, sequence_floor);
  if (violations(s) != before) throw Error(kForeignKeyCode, "rebuilding table " + t.name() + " would break references");
  s.commit();
}

bool lacks_autoincrement(Session& s, const TableBase& t) {
  auto key = t.key_index();
  return key && t.columns()[*key].autoincrement && exists(s, t.name()) && !stored_with_autoincrement(s, t.name());
}

bool ensure_autoincrement(Session& s, const TableBase& t, std::int64_t sequence_floor) {
  if (!lacks_autoincrement(s, t)) return false;
  rebuild_table(s, t, sequence_floor);
  return true;
}

}  // namespace platform::sql
