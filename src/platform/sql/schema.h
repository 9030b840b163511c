#pragma once
// Record tables: one declaration per struct drives CREATE TABLE, row <-> struct
// mapping, the basic statements and a generic field visitor.
//
//   const Table<Persona>& persone_table() {
//     static const Table<Persona> t{"persone", {
//         col("id", &Persona::id).primary_key(),
//         col("cognome", &Persona::cognome).not_null().index(),
//         col("pratica_id", &Persona::pratica_id).references("pratiche", "id", OnDelete::Cascade),
//         col("is_cliente", &Persona::is_cliente).not_null().default_boolean(false),
//         col("created_at", &Persona::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
//     }, {unique("uq_persone_cf", {"codice_fiscale"})}};
//     return t;
//   }

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/sql/db.h"
#include "platform/sql/dialect.h"
#include "platform/sql/value.h"

namespace platform::sql {

enum class OnDelete { NoAction, Restrict, Cascade, SetNull, SetDefault };

struct ColumnMeta {
  std::string name;
  std::string sql_type;  // declared type: INTEGER, TEXT, VARCHAR(200), NUMERIC(12,2), DATE, ...
  ColumnKind kind = ColumnKind::Plain;
  bool primary_key = false;
  bool autoincrement = false;
  bool not_null = false;
  bool unique = false;  // alone: a UNIQUE constraint; with index: a unique index
  bool index = false;   // index ix_<table>_<column>
  std::optional<std::string> default_sql;
  std::string ref_table;
  std::string ref_column;
  OnDelete on_delete = OnDelete::NoAction;
  // The values of an enumeration stored as text; empty for any other column.
  std::vector<std::string> choices;
};

struct TableConstraint {
  enum class Kind { Unique, Index, UniqueIndex };
  Kind kind;
  std::string name;
  std::vector<std::string> columns;
};

// A named UNIQUE constraint inside CREATE TABLE.
inline TableConstraint unique(std::string name, std::vector<std::string> columns) {
  return {TableConstraint::Kind::Unique, std::move(name), std::move(columns)};
}
// A (composite) index created beside the table.
inline TableConstraint index(std::string name, std::vector<std::string> columns) {
  return {TableConstraint::Kind::Index, std::move(name), std::move(columns)};
}
inline TableConstraint unique_index(std::string name, std::vector<std::string> columns) {
  return {TableConstraint::Kind::UniqueIndex, std::move(name), std::move(columns)};
}

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// SQL text for a constant: NULL, 12, 1.5, 'it''s', X'00ff'.
std::string sql_literal(const Value& v);
// "name" with embedded quotes doubled.
std::string quote_ident(std::string_view name);

// ---- member access, erased per member type ----

enum class FieldKind { Int, Int64, Bool, Double, String, OptInt, OptInt64, OptBool, OptDouble, OptString, Other };

struct FieldOps {
  FieldKind kind;
  const std::type_info* type;
  Value (*to_value)(const void*);
  void (*from_value)(void*, const Value&);
  bool (*is_unset)(const void*);
};

template <class M>
constexpr FieldKind field_kind() {
  if constexpr (std::is_same_v<M, int>) return FieldKind::Int;
  else if constexpr (std::is_same_v<M, std::int64_t>) return FieldKind::Int64;
  else if constexpr (std::is_same_v<M, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<M, double>) return FieldKind::Double;
  else if constexpr (std::is_same_v<M, std::string>) return FieldKind::String;
  else if constexpr (std::is_same_v<M, std::optional<int>>) return FieldKind::OptInt;
  else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) return FieldKind::OptInt64;
  else if constexpr (std::is_same_v<M, std::optional<bool>>) return FieldKind::OptBool;
  else if constexpr (std::is_same_v<M, std::optional<double>>) return FieldKind::OptDouble;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return FieldKind::OptString;
  else return FieldKind::Other;
}

template <class M>
inline const FieldOps field_ops_v{
    field_kind<M>(),
    &typeid(M),
    [](const void* p) { return sql::to_value(*static_cast<const M*>(p)); },
    [](void* p, const Value& v) { *static_cast<M*>(p) = sql::from_value<M>(v); },
    [](const void* p) { return value_is_unset(*static_cast<const M*>(p)); },
};

// A field of a type outside the built-in set, as for_each_field hands it over.
struct FieldRef {
  const void* ptr;
  const FieldOps* ops;

  Value value() const { return ops->to_value(ptr); }
  const std::type_info& type() const { return *ops->type; }
  template <class U>
  const U* get_if() const {
    return *ops->type == typeid(U) ? static_cast<const U*>(ptr) : nullptr;
  }
};

template <class T>
class ColumnDef {
 public:
  template <class M>
  ColumnDef(std::string name, M T::*member)
      : ops_(&field_ops_v<M>), access_([member](T& r) -> void* { return &(r.*member); }) {
    static_assert(!std::is_function_v<M>, "col() takes a data member");
    meta_.name = std::move(name);
    meta_.sql_type = std::string(ValueTraits<M>::sql_type);
    meta_.kind = column_kind_of<M>();
  }

  ColumnDef& primary_key() { meta_.primary_key = true; return *this; }
  ColumnDef& autoincrement() { meta_.primary_key = meta_.autoincrement = true; return *this; }
  ColumnDef& not_null() { meta_.not_null = true; return *this; }
  ColumnDef& unique() { meta_.unique = true; return *this; }
  ColumnDef& index() { meta_.index = true; return *this; }
  ColumnDef& type(std::string sql_type) { meta_.sql_type = std::move(sql_type); return *this; }
  // A moment in time, kept as text in the engine's timestamp type.
  ColumnDef& timestamp() {
    meta_.sql_type = timestamp_type();
    meta_.kind = ColumnKind::Timestamp;
    return *this;
  }
  // An SQL expression: "CURRENT_TIMESTAMP", "0", "'bozza'", "(date('now'))".
  ColumnDef& default_sql(std::string expr) { meta_.default_sql = std::move(expr); return *this; }
  ColumnDef& default_value(const Value& v) { meta_.default_sql = sql_literal(v); return *this; }
  // The engine's literal for a bool member's default.
  ColumnDef& default_boolean(bool v) {
    if (ops_->kind != FieldKind::Bool && ops_->kind != FieldKind::OptBool)
      throw Error(kMisuse, "column " + meta_.name + ": a boolean default on a member that is not a bool");
    meta_.default_sql = boolean(v);
    return *this;
  }
  // Declares the column an enumeration of these texts (checked where values enter).
  ColumnDef& choices(std::vector<std::string> values) { meta_.choices = std::move(values); return *this; }
  ColumnDef& references(std::string table, std::string column, OnDelete on_delete = OnDelete::NoAction) {
    meta_.ref_table = std::move(table);
    meta_.ref_column = std::move(column);
    meta_.on_delete = on_delete;
    return *this;
  }

  const ColumnMeta& meta() const { return meta_; }
  const FieldOps& ops() const { return *ops_; }
  void* ptr(T& r) const { return access_(r); }
  // Only read through the result.
  const void* ptr(const T& r) const { return access_(const_cast<T&>(r)); }

 private:
  ColumnMeta meta_;
  const FieldOps* ops_;
  std::function<void*(T&)> access_;
};

template <class T, class M>
ColumnDef<T> col(std::string name, M T::*member) {
  return ColumnDef<T>(std::move(name), member);
}

// The type-independent half of a table: schema text and statement text.
class TableBase {
 public:
  TableBase(std::string name, std::vector<ColumnMeta> columns, std::vector<TableConstraint> constraints);

  const std::string& name() const { return name_; }
  const std::vector<ColumnMeta>& columns() const { return columns_; }
  const std::vector<TableConstraint>& constraints() const { return constraints_; }
  std::optional<std::size_t> column_index(std::string_view name) const;
  // The single primary-key column, when there is exactly one.
  std::optional<std::size_t> key_index() const { return key_; }

  // CREATE TABLE IF NOT EXISTS; under another name when `as_name` is given.
  std::string create_table_sql(std::string_view as_name = {}) const;
  std::vector<IndexDef> indexes() const;
  std::string index_sql(const IndexDef& ix) const;
  // CREATE TABLE IF NOT EXISTS followed by CREATE INDEX IF NOT EXISTS statements.
  std::vector<std::string> create_sql() const;
  // ALTER TABLE adding the declared `column` to a stored table that lacks it
  // (its indexes come with create_sql). Throws Error for a column no engine
  // can add: a key, or NOT NULL without a default.
  std::string add_column_sql(std::string_view column) const;
  // "id", "cognome", ... in declaration order; with an alias: p."id", p."cognome", ...
  std::string select_list(std::string_view alias = {}) const;

 protected:
  // INSERT of the included columns, RETURNING the key and every omitted column.
  std::string insert_sql(const std::vector<bool>& included, bool returning) const;
  std::string update_sql() const;
  std::string delete_sql() const;
  std::string get_sql() const;
  std::string select_sql(std::string_view tail) const;
  const ColumnMeta& key_column(const char* operation) const;  // throws when there is no single key
  Error field_error(std::size_t column, const Error& e) const;

 private:
  std::string name_;
  std::vector<ColumnMeta> columns_;
  std::vector<TableConstraint> constraints_;
  std::optional<std::size_t> key_;
};

template <class T>
class Table : public TableBase {
 public:
  Table(std::string name, std::vector<ColumnDef<T>> columns, std::vector<TableConstraint> constraints = {})
      : TableBase(std::move(name), metas(columns), std::move(constraints)), defs_(std::move(columns)) {}

  const std::vector<ColumnDef<T>>& column_defs() const { return defs_; }

  // Leaves out a zero/NULL key and every unset column that has a default, so
  // the database fills them; reads those back into rec. Returns the new key
  // (the rowid for a table without a single key).
  std::int64_t insert(Session& s, T& rec) const {
    std::vector<bool> included(defs_.size(), true);
    std::vector<Value> values;
    values.reserve(defs_.size());
    bool any_omitted = false;
    for (std::size_t i = 0; i < defs_.size(); ++i) {
      const ColumnMeta& m = columns()[i];
      const void* p = defs_[i].ptr(rec);
      Value v = defs_[i].ops().to_value(p);
      bool omit = (key_index() == i && (is_null(v) || v == Value{std::int64_t{0}})) ||
                  (m.default_sql && defs_[i].ops().is_unset(p));
      if (omit) {
        included[i] = false;
        any_omitted = true;
      } else {
        values.push_back(std::move(v));
      }
    }
    const bool returning = any_omitted || key_index().has_value();
    auto row = s.query_one_values(insert_sql(included, returning), values);
    if (!returning || !row) return s.last_insert_id();
    std::int64_t key = s.last_insert_id();
    std::size_t k = 0;
    if (auto ki = key_index()) {
      if (auto* n = std::get_if<std::int64_t>(&row->value(0))) key = *n;
      set_column(rec, *ki, row->value(k++));
    }
    for (std::size_t i = 0; i < defs_.size(); ++i)
      if (key_index() != i && !included[i]) set_column(rec, i, row->value(k++));
    return key;
  }

  // Writes every column but the key, by key. False when no row has that key.
  bool update(Session& s, const T& rec) const {
    std::size_t key = *key_index_or_throw("update");
    std::vector<Value> values;
    values.reserve(defs_.size());
    for (std::size_t i = 0; i < defs_.size(); ++i)
      if (i != key) values.push_back(defs_[i].ops().to_value(defs_[i].ptr(rec)));
    values.push_back(defs_[key].ops().to_value(defs_[key].ptr(rec)));
    return s.exec_values(update_sql(), values) > 0;
  }

  bool remove(Session& s, std::int64_t id) const {
    key_column("remove");
    return s.exec(delete_sql(), id) > 0;
  }

  std::optional<T> get(Session& s, std::int64_t id) const {
    key_column("get");
    auto row = s.query_one(get_sql(), id);
    if (!row) return std::nullopt;
    return from_columns(*row);
  }

  // tail: "WHERE ... ORDER BY ..." (may be empty), with ? placeholders for args.
  template <class... A>
  std::vector<T> select(Session& s, std::string_view tail, const A&... args) const {
    auto rows = s.query(select_sql(tail), args...);
    std::vector<T> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(from_columns(r));
    return out;
  }
  template <class... A>
  std::optional<T> select_one(Session& s, std::string_view tail, const A&... args) const {
    auto row = s.query_one(select_sql(tail), args...);
    if (!row) return std::nullopt;
    return from_columns(*row);
  }

  // By column name; members whose column is not in the row keep their default.
  T from_row(const Row& row) const {
    T rec{};
    for (std::size_t i = 0; i < defs_.size(); ++i) {
      const std::string& name = columns()[i].name;
      // SELECT * gives the columns in declaration order: try that place first.
      if (i < row.size() && row.name(i) == name) set_column(rec, i, row.value(i));
      else if (auto k = row.find(name)) set_column(rec, i, row.value(*k));
    }
    return rec;
  }

  // Calls f(const std::string& name, const auto& value) for each column in
  // declaration order. value is the member itself for int, int64_t, bool,
  // double, std::string and their optionals, and for the types listed in
  // Extra (and their optionals); any other member comes as a FieldRef.
  template <class... Extra, class F>
  void for_each_field(const T& rec, F&& f) const {
    for (std::size_t i = 0; i < defs_.size(); ++i) visit_column<Extra...>(rec, i, f);
  }

  // The same for the one column called name; false when there is none.
  template <class... Extra, class F>
  bool visit_field(const T& rec, std::string_view name, F&& f) const {
    auto i = column_index(name);
    if (!i) return false;
    visit_column<Extra...>(rec, *i, f);
    return true;
  }

  // Calls f(const std::string& name, const Value& value) for each column.
  template <class F>
  void for_each_value(const T& rec, F&& f) const {
    for (std::size_t i = 0; i < defs_.size(); ++i)
      f(columns()[i].name, defs_[i].ops().to_value(defs_[i].ptr(rec)));
  }

  // Sets one member from a value; false when there is no such column.
  // Throws Error when the value does not fit the member.
  bool set_field(T& rec, std::string_view name, const Value& v) const {
    auto i = column_index(name);
    if (!i) return false;
    set_column(rec, *i, v);
    return true;
  }

  std::optional<Value> field_value(const T& rec, std::string_view name) const {
    auto i = column_index(name);
    if (!i) return std::nullopt;
    return defs_[*i].ops().to_value(defs_[*i].ptr(rec));
  }

 private:
  static std::vector<ColumnMeta> metas(const std::vector<ColumnDef<T>>& defs) {
    std::vector<ColumnMeta> out;
    out.reserve(defs.size());
    for (const auto& d : defs) out.push_back(d.meta());
    return out;
  }

  template <class... Extra, class F>
  void visit_column(const T& rec, std::size_t i, F& f) const {
    const std::string& name = columns()[i].name;
    const void* p = defs_[i].ptr(rec);
    const FieldOps& ops = defs_[i].ops();
    switch (ops.kind) {
      case FieldKind::Int: f(name, *static_cast<const int*>(p)); break;
      case FieldKind::Int64: f(name, *static_cast<const std::int64_t*>(p)); break;
      case FieldKind::Bool: f(name, *static_cast<const bool*>(p)); break;
      case FieldKind::Double: f(name, *static_cast<const double*>(p)); break;
      case FieldKind::String: f(name, *static_cast<const std::string*>(p)); break;
      case FieldKind::OptInt: f(name, *static_cast<const std::optional<int>*>(p)); break;
      case FieldKind::OptInt64: f(name, *static_cast<const std::optional<std::int64_t>*>(p)); break;
      case FieldKind::OptBool: f(name, *static_cast<const std::optional<bool>*>(p)); break;
      case FieldKind::OptDouble: f(name, *static_cast<const std::optional<double>*>(p)); break;
      case FieldKind::OptString: f(name, *static_cast<const std::optional<std::string>*>(p)); break;
      case FieldKind::Other:
        if (!(visit_as<Extra>(ops, name, p, f) || ...)) f(name, FieldRef{p, &ops});
        break;
    }
  }

  template <class U, class F>
  static bool visit_as(const FieldOps& ops, const std::string& name, const void* p, F& f) {
    if (*ops.type == typeid(U)) {
      f(name, *static_cast<const U*>(p));
      return true;
    }
    if (*ops.type == typeid(std::optional<U>)) {
      f(name, *static_cast<const std::optional<U>*>(p));
      return true;
    }
    return false;
  }

  std::optional<std::size_t> key_index_or_throw(const char* operation) const {
    key_column(operation);
    return key_index();
  }

  void set_column(T& rec, std::size_t i, const Value& v) const {
    try {
      defs_[i].ops().from_value(defs_[i].ptr(rec), v);
    } catch (const Error& e) {
      throw field_error(i, e);
    }
  }

  // Rows whose columns are select_list() in order.
  T from_columns(const Row& row) const {
    T rec{};
    for (std::size_t i = 0; i < defs_.size(); ++i) set_column(rec, i, row.value(i));
    return rec;
  }

  std::vector<ColumnDef<T>> defs_;
};

using TableRef = std::reference_wrapper<const TableBase>;

// Creates every missing table and index in one transaction and commits.
// Existing tables are never altered; an index over a column that an
// existing table lacks is skipped. Tables may come in any order.
void init_db(Session& s, const std::vector<TableRef>& tables);
void init_db(Pool& pool, const std::vector<TableRef>& tables);

}  // namespace platform::sql
