#include "platform/sql/catalog.h"

#include "platform/sql/rebuild.h"

namespace platform::sql {

bool has_table(Session& s, std::string_view table) {
  return s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                std::string(table)) > 0;
}

std::vector<std::string> table_columns(Session& s, std::string_view table) {
  std::vector<std::string> out;
  for (const auto& r : s.query("SELECT name FROM pragma_table_info(?)", std::string(table)))
    out.push_back(r.get<std::string>(0));
  return out;
}

// sqlite_sequence exists once a table with AUTOINCREMENT has been created.
std::vector<std::pair<std::string, std::int64_t>> key_counters(Session& s) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!has_table(s, "sqlite_sequence")) return out;
  for (const auto& r : s.query("SELECT name, max(seq) FROM sqlite_sequence GROUP BY name"))
    out.emplace_back(r.get<std::string>(0), r.get<std::optional<std::int64_t>>(1).value_or(0));
  return out;
}

std::int64_t key_counter(Session& s, std::string_view table) {
  if (!has_table(s, "sqlite_sequence")) return 0;
  return s.scalar<std::optional<std::int64_t>>("SELECT seq FROM sqlite_sequence WHERE name = ?", std::string(table))
      .value_or(0);
}

void raise_key_counter(Session& s, std::string_view table, std::int64_t floor) {
  if (!stored_with_autoincrement(s, table)) return;
  const std::string name(table);
  if (s.exec("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?", floor, name, floor) == 0 &&
      s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_sequence WHERE name = ?", name) == 0)
    s.exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", name, floor);
}

std::vector<std::string> integrity_problems(Session& s) {
  std::vector<std::string> out;
  for (const auto& r : s.query("PRAGMA integrity_check")) out.push_back(r.get<std::string>(0));
  if (out.empty()) return {"the check gave no answer"};
  if (out == std::vector<std::string>{"ok"}) out.clear();
  return out;
}

std::int64_t change_counter(Session& s) { return s.scalar<std::int64_t>("PRAGMA data_version"); }

}  // namespace platform::sql
