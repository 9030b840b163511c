#pragma once
// Bulk writes (the imports) in two phases, so that SQLite's write lock is
// held only while writing: everything is read and decided on one snapshot,
// without the lock, then written in one short transaction. Whatever another
// user committed in between is looked for inside that transaction: a plan
// that no longer holds is decided again, and after a few tries the import
// is refused with nothing written.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/core/progress.h"
#include "platform/sql/catalog.h"
#include "platform/sql/db.h"
#include "platform/sql/schema.h"
#include "platform/web/error.h"

namespace novatrio {

// The data an import decided on kept changing under it: a refusal with the
// Italian reason (409), which reaches the user as any request's error does.
class BulkConflict : public platform::web::HttpError {
 public:
  BulkConflict()
      : HttpError(409,
                  "I dati dell'archivio sono stati modificati da un altro utente durante l'importazione: "
                  "nessun dato è stato importato, riprova.") {}
};

namespace bulk_detail {

// INSERT of the included columns, `rows` rows of values.
inline std::string insert_values(const platform::sql::TableBase& table, const std::vector<bool>& included,
                                 std::size_t rows) {
  std::string cols, marks;
  for (std::size_t i = 0; i < included.size(); ++i) {
    if (!included[i]) continue;
    cols += std::string(cols.empty() ? "" : ", ") + platform::sql::quote_ident(table.columns()[i].name);
    marks += marks.empty() ? "?" : ", ?";
  }
  std::string sql = "INSERT INTO " + platform::sql::quote_ident(table.name()) + " (" + cols + ") VALUES ";
  for (std::size_t r = 0; r < rows; ++r) sql += (r ? ", (" : "(") + marks + ")";
  return sql;
}

template <class T>
const T& row_of(const T& r) {
  return r;
}
template <class T>
const T& row_of(const T* r) {
  return *r;
}

}  // namespace bulk_detail

// Inserts the rows as Table::insert does (a zero key and the unset columns
// that have a default left to the database), but hundreds in one
// statement: a statement's fixed costs, and the search index's flush at
// every statement's end, are paid once per hundreds of rows instead of per
// row. `rows` holds T or pointers to T. The new keys are not read back.
// progress.advance counts on from `done`, which ends past the rows.
template <class T, class Rows>
void insert_rows(platform::sql::Session& db, const platform::sql::Table<T>& table, const Rows& rows,
                 Progress& progress, std::uint64_t& done) {
  // Within the bound parameters any SQLite build allows in one statement.
  constexpr std::size_t kMaxParameters = 32766, kMaxRows = 500;
  const auto& defs = table.column_defs();
  std::vector<bool> mask, included;
  std::vector<platform::sql::Value> values;
  std::size_t pending = 0;
  auto flush = [&] {
    if (!pending) return;
    db.exec_values(bulk_detail::insert_values(table, mask, pending), values);
    done += pending;
    progress.advance(done);
    values.clear();
    pending = 0;
  };
  for (const auto& rec : rows) {
    const T& r = bulk_detail::row_of<T>(rec);
    included.assign(defs.size(), true);
    const std::size_t start = values.size();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const void* p = defs[i].ptr(r);
      platform::sql::Value v = defs[i].ops().to_value(p);
      if ((table.key_index() == i && (platform::sql::is_null(v) || v == platform::sql::Value{std::int64_t{0}})) ||
          (table.columns()[i].default_sql && defs[i].ops().is_unset(p)))
        included[i] = false;
      else
        values.push_back(std::move(v));
    }
    const std::size_t per_row = values.size() - start;
    if (included != mask || (pending + 1) * per_row > kMaxParameters || pending == kMaxRows) {
      std::vector<platform::sql::Value> row(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(start)),
                                            std::make_move_iterator(values.end()));
      values.resize(start);
      flush();
      mask = included;
      values = std::move(row);
    }
    ++pending;
  }
  flush();
}

// resolve(db) returns the plan, read on one snapshot; still_holds(db, plan)
// tells, inside the write transaction, whether it is still right, and runs
// only when another connection committed since the snapshot; write(db, plan)
// writes it, and the transaction is committed. Returns the plan written.
// Inside a transaction the caller opened, the phases run in it as they are.
template <class Resolve, class StillHolds, class Write>
auto resolve_then_write(platform::sql::Session& db, Resolve&& resolve, StillHolds&& still_holds, Write&& write) {
  if (db.in_transaction()) {
    auto plan = resolve(db);
    write(db, plan);
    db.commit();
    return plan;
  }
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // Read before the snapshot begins: a commit in between then only costs
    // a check, it is never missed.
    const auto version = platform::sql::change_counter(db);
    db.begin_read();
    auto plan = resolve(db);
    db.commit();
    db.begin_write();
    if (platform::sql::change_counter(db) == version || still_holds(db, plan)) {
      write(db, plan);
      db.commit();
      return plan;
    }
    db.rollback();
    if (attempt == kAttempts) throw BulkConflict();
  }
}

}  // namespace novatrio
