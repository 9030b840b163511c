#include "platform/sql/schema.h"

#include <charconv>
#include <set>

namespace platform::sql {

namespace {

const char* on_delete_sql(OnDelete d) {
  switch (d) {
    case OnDelete::Restrict: return " ON DELETE RESTRICT";
    case OnDelete::Cascade: return " ON DELETE CASCADE";
    case OnDelete::SetNull: return " ON DELETE SET NULL";
    case OnDelete::SetDefault: return " ON DELETE SET DEFAULT";
    case OnDelete::NoAction: break;
  }
  return "";
}

// One column inside CREATE TABLE or ADD COLUMN; `single_key` when the table
// has no other key column.
std::string column_sql(const ColumnMeta& c, bool single_key) {
  std::string def = quote_ident(c.name) + " " + c.sql_type;
  // A single INTEGER PRIMARY KEY is the rowid itself.
  if (c.primary_key && single_key) {
    def += " PRIMARY KEY";
    if (c.autoincrement) def += " AUTOINCREMENT";
  }
  if (c.not_null) def += " NOT NULL";
  if (c.default_sql) def += " DEFAULT " + *c.default_sql;
  if (c.unique && !c.index) def += " UNIQUE";
  return def;
}

std::string ident_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_ident(n);
  }
  return out;
}

}  // namespace

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string sql_literal(const Value& v) {
  if (is_null(v)) return "NULL";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (std::holds_alternative<double>(v)) return value_as_text(v);
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string out = "'";
    for (char c : *s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (char c : std::get<Blob>(v).bytes) {
    auto u = static_cast<unsigned char>(c);
    out += hex[u >> 4];
    out += hex[u & 15];
  }
  return out + "'";
}

TableBase::TableBase(std::string name, std::vector<ColumnMeta> columns, std::vector<TableConstraint> constraints)
    : name_(std::move(name)), columns_(std::move(columns)), constraints_(std::move(constraints)) {
  // Declaration mistakes surface on first use rather than as odd SQL later.
  std::set<std::string> seen;
  std::size_t keys = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!seen.insert(columns_[i].name).second)
      throw Error(kMisuse, "table " + name_ + ": column " + columns_[i].name + " declared twice");
    if (columns_[i].primary_key) {
      ++keys;
      key_ = i;
    }
  }
  if (keys != 1) key_.reset();
  for (const auto& c : columns_)
    if (c.autoincrement && keys != 1)
      throw Error(kMisuse, "table " + name_ + ": AUTOINCREMENT needs a single primary key");
  for (const auto& c : constraints_) {
    if (c.columns.empty()) throw Error(kMisuse, "table " + name_ + ": constraint " + c.name + " has no columns");
    for (const auto& n : c.columns)
      if (!seen.count(n))
        throw Error(kMisuse, "table " + name_ + ": constraint " + c.name + " names unknown column " + n);
  }
}

std::optional<std::size_t> TableBase::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].name == name) return i;
  return std::nullopt;
}

std::string TableBase::create_table_sql(std::string_view as_name) const {
  std::vector<std::string> parts;
  std::vector<std::string> keys;
  for (const auto& c : columns_)
    if (c.primary_key) keys.push_back(c.name);

  for (const auto& c : columns_) parts.push_back(column_sql(c, keys.size() == 1));
  if (keys.size() > 1) parts.push_back("PRIMARY KEY (" + ident_list(keys) + ")");
  for (const auto& c : constraints_)
    if (c.kind == TableConstraint::Kind::Unique)
      parts.push_back("CONSTRAINT " + quote_ident(c.name) + " UNIQUE (" + ident_list(c.columns) + ")");
  for (const auto& c : columns_)
    if (!c.ref_table.empty())
      parts.push_back("FOREIGN KEY (" + quote_ident(c.name) + ") REFERENCES " + quote_ident(c.ref_table) + " (" +
                      quote_ident(c.ref_column) + ")" + on_delete_sql(c.on_delete));

  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(as_name.empty() ? name_ : as_name) + " (\n";
  for (std::size_t i = 0; i < parts.size(); ++i) sql += "  " + parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
  return sql + ")";
}

std::vector<IndexDef> TableBase::indexes() const {
  std::vector<IndexDef> out;
  for (const auto& c : columns_)
    if (c.index) out.push_back({"ix_" + name_ + "_" + c.name, {c.name}, c.unique});
  for (const auto& c : constraints_)
    if (c.kind != TableConstraint::Kind::Unique)
      out.push_back({c.name, c.columns, c.kind == TableConstraint::Kind::UniqueIndex});
  return out;
}

std::string TableBase::index_sql(const IndexDef& ix) const {
  return std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + quote_ident(ix.name) +
         " ON " + quote_ident(name_) + " (" + ident_list(ix.columns) + ")";
}

std::string TableBase::add_column_sql(std::string_view column) const {
  auto i = column_index(column);
  if (!i) throw Error(kMisuse, "table " + name_ + ": no column " + std::string(column) + " to add");
  const ColumnMeta& c = columns_[*i];
  if (c.primary_key || c.unique || (c.not_null && !c.default_sql))
    throw Error(kMisuse, "table " + name_ + ": column " + c.name + " cannot be added to a stored table");
  std::string sql = "ALTER TABLE " + quote_ident(name_) + " ADD COLUMN " + column_sql(c, false);
  if (!c.ref_table.empty())
    sql += " REFERENCES " + quote_ident(c.ref_table) + " (" + quote_ident(c.ref_column) + ")" + on_delete_sql(c.on_delete);
  return sql;
}

std::vector<std::string> TableBase::create_sql() const {
  std::vector<std::string> out{create_table_sql()};
  for (const auto& ix : indexes()) out.push_back(index_sql(ix));
  return out;
}

std::string TableBase::select_list(std::string_view alias) const {
  std::string out;
  std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  for (const auto& c : columns_) {
    if (!out.empty()) out += ", ";
    out += prefix + quote_ident(c.name);
  }
  return out;
}

std::string TableBase::insert_sql(const std::vector<bool>& included, bool returning) const {
  std::string cols, marks;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!included[i]) continue;
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += quote_ident(columns_[i].name);
    marks += "?";
  }
  std::string sql = "INSERT INTO " + quote_ident(name_);
  sql += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  if (returning) {
    std::string ret;
    if (key_) ret = quote_ident(columns_[*key_].name);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (included[i] || key_ == i) continue;
      if (!ret.empty()) ret += ", ";
      ret += quote_ident(columns_[i].name);
    }
    if (!ret.empty()) sql += " RETURNING " + ret;
  }
  return sql;
}

std::string TableBase::update_sql() const {
  const ColumnMeta& key = key_column("update");
  std::string sets;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (key_ == i) continue;
    if (!sets.empty()) sets += ", ";
    sets += quote_ident(columns_[i].name) + " = ?";
  }
  return "UPDATE " + quote_ident(name_) + " SET " + sets + " WHERE " + quote_ident(key.name) + " = ?";
}

std::string TableBase::delete_sql() const {
  return "DELETE FROM " + quote_ident(name_) + " WHERE " + quote_ident(key_column("remove").name) + " = ?";
}

std::string TableBase::get_sql() const {
  return select_sql("WHERE " + quote_ident(key_column("get").name) + " = ?");
}

std::string TableBase::select_sql(std::string_view tail) const {
  std::string sql = "SELECT " + select_list() + " FROM " + quote_ident(name_);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return sql;
}

const ColumnMeta& TableBase::key_column(const char* operation) const {
  if (!key_) throw Error(kMisuse, std::string(operation) + " on table " + name_ + " needs a single primary key");
  return columns_[*key_];
}

Error TableBase::field_error(std::size_t column, const Error& e) const {
  return Error(e.code(), name_ + "." + columns_[column].name + ": " + e.what(), e.sql());
}

void init_db(Session& s, const std::vector<TableRef>& tables) {
  s.begin_write();
  for (const TableBase& t : tables) s.exec(t.create_table_sql());
  for (const TableBase& t : tables) {
    std::set<std::string> present;
    for (const auto& r : s.query("SELECT name FROM pragma_table_info(?)", t.name()))
      present.insert(r.get<std::string>(0));
    for (const auto& ix : t.indexes()) {
      bool all = true;
      for (const auto& c : ix.columns) all = all && present.count(c) > 0;
      if (all) s.exec(t.index_sql(ix));
    }
  }
  s.commit();
}

void init_db(Pool& pool, const std::vector<TableRef>& tables) {
  Session s = pool.session();
  init_db(s, tables);
}

}  // namespace platform::sql
