#pragma once
// Records in and out of forms and JSON, driven by their table declaration:
// a form names its fields with a rule each; JSON uses the columns' own types.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/sql_types.h"
#include "platform/sql/schema.h"
#include "platform/web/json.h"
#include "platform/web/request.h"

namespace novatrio {

// How a posted field becomes its column's value. Trimming and the empty →
// null step are per rule, as each register's rules differ.
enum class FormRule {
  as_posted,      // the first non-empty value as posted, "" when none (people's text fields)
  trimmed,        // trimmed, "" when absent
  text_or_null,   // trimmed, null when empty
  upper_or_null,  // trimmed and upper-cased (ASCII), null when empty
  truthy,         // checkbox by the truthy() test
  filled,         // checkbox: posted with any non-empty value
  date_or_null,   // YYYY-MM-DD, null when empty or unreadable
  choice,         // one of `choices`, else `message`; absent: `absent_default` (or the stored value)
};

struct FormField {
  std::string name;  // the form field, and the column it fills
  FormRule rule = FormRule::text_or_null;
  std::vector<std::string> choices = {};
  std::string message = {};         // the refusal of a choice outside `choices`
  std::string absent_default = {};  // a choice not posted; empty: keep the stored value unless it is empty
  std::string fallback = {};        // with absent_default empty: what an empty stored value becomes
};

struct FieldError {
  std::string field;
  std::string message;
};

namespace record_io_detail {
// The value a rule makes of the posted field; nullopt means "leave the member".
std::optional<platform::sql::Value> form_value(const platform::web::Request& req, const FormField& f,
                                               const platform::sql::Value& stored, std::string& error);
// JSON to a column value by the column's declaration and the member's kind;
// the message when it does not fit.
std::optional<platform::sql::Value> json_to_value(const platform::Json& v, const platform::sql::ColumnMeta& column,
                                                  const platform::sql::FieldOps& ops, bool dates_from_text,
                                                  std::string& error);

// A column's value as JSON has it; record_to_json makes a Json of it, the
// append_ functions JSON text, so that both write the same.
struct JsonView {
  enum Kind { null, boolean, integer, real, text } kind = null;
  std::int64_t integer_value = 0;  // also the boolean, 0 or 1
  double real_value = 0;
  std::string_view text_value;  // valid UTF-8; into the value or into `scratch`
};
// `scratch` holds a text that had to be made (a local time, repaired UTF-8).
JsonView json_view(const platform::sql::Value& v, const platform::sql::ColumnMeta& column,
                   const platform::sql::FieldOps& ops, std::string& scratch);
platform::Json to_json(const JsonView& v);
void append_json(std::string& out, const JsonView& v);
// "name": with the quotes and the colon.
void append_json_key(std::string& out, const std::string& name);

inline bool omitted(std::span<const std::string_view> omit, const std::string& name) {
  for (auto o : omit)
    if (o == name) return true;
  return false;
}
}  // namespace record_io_detail

// How json_to_record takes values.
struct JsonIn {
  std::span<const std::string_view> writable = {};  // every column when empty
  // Date columns take YYYY-MM-DD texts; when false they take nothing, as
  // JSON has no dates of its own (the REST interface stores values as sent).
  bool dates_from_text = true;
};

// Applies the named fields to rec in order; returns the refusals (a refused
// field leaves its member as it was, the others are applied).
template <class T>
std::vector<FieldError> apply_form(const platform::sql::Table<T>& table, T& rec, const platform::web::Request& req,
                                   std::span<const FormField> fields) {
  std::vector<FieldError> errors;
  for (const auto& f : fields) {
    std::string error;
    auto stored = table.field_value(rec, f.name);
    auto v = record_io_detail::form_value(req, f, stored ? *stored : platform::sql::Value{}, error);
    if (!error.empty()) errors.push_back({f.name, error});
    else if (v) table.set_field(rec, f.name, *v);
  }
  return errors;
}

// The record as a JSON object, keys in column order; `omit` columns left out.
// Dates as YYYY-MM-DD, amounts as two-decimal text ("150.00"), timestamp
// columns (UTC, as the database's CURRENT_TIMESTAMP writes them) as the
// server's local time, 2026-12-20T10:11:12.
template <class T>
platform::Json record_to_json(const platform::sql::Table<T>& table, const T& rec,
                              std::span<const std::string_view> omit = {}) {
  namespace d = record_io_detail;
  platform::Json out = platform::Json::object();
  const auto& defs = table.column_defs();
  std::string scratch;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto& column = table.columns()[i];
    if (d::omitted(omit, column.name)) continue;
    out[column.name] = d::to_json(d::json_view(defs[i].ops().to_value(defs[i].ptr(rec)), column, defs[i].ops(), scratch));
  }
  return out;
}

// Writes the objects record_to_json makes of the records rows hold (their
// columns in declaration order, as Table::select_list() names them) as JSON
// text at the end of a string: long lists are written without a tree of
// values or a copy of each record. Members of other types than the built-in
// ones (dates, amounts) still go through their type, which writes them in
// their one form. One writer serves one list, from one thread.
template <class T>
class RowJsonWriter {
 public:
  RowJsonWriter(const platform::sql::Table<T>& table, std::span<const std::string_view> omit = {}) : table_(table) {
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      const std::string& name = table.columns()[i].name;
      if (record_io_detail::omitted(omit, name)) continue;
      std::string key = fields_.empty() ? "{" : ",";
      record_io_detail::append_json_key(key, name);
      fields_.emplace_back(i, std::move(key));
    }
  }

  void append(std::string& out, const platform::sql::Row& row) {
    namespace d = record_io_detail;
    const auto& defs = table_.column_defs();
    if (row.size() != defs.size())
      throw platform::sql::Error(platform::sql::kMismatch, "row does not hold the table's columns");
    if (fields_.empty()) out += '{';
    for (const auto& [i, key] : fields_) {
      out += key;
      const platform::sql::Value& raw = row.value(i);
      const auto& ops = defs[i].ops();
      if (ops.kind == platform::sql::FieldKind::Other && !platform::sql::is_null(raw)) {
        table_.set_field(typed_, table_.columns()[i].name, raw);
        d::append_json(out, d::json_view(ops.to_value(defs[i].ptr(typed_)), table_.columns()[i], ops, scratch_));
      } else {
        d::append_json(out, d::json_view(raw, table_.columns()[i], ops, scratch_));
      }
    }
    out += '}';
  }

 private:
  const platform::sql::Table<T>& table_;
  std::vector<std::pair<std::size_t, std::string>> fields_;  // column, then `{"name":` or `,"name":`
  T typed_{};
  std::string scratch_;
};

template <class T>
void append_row_json(std::string& out, const platform::sql::Table<T>& table, const platform::sql::Row& row,
                     std::span<const std::string_view> omit = {}) {
  RowJsonWriter<T>(table, omit).append(out, row);
}

// Writes the members named by the object's keys that are writable and checks
// each value against its column's type: integers, booleans (true/false
// only), text (never a number; within a VARCHAR's length; one of an
// enumeration's values), dates, amounts (text or number), null only where
// the column allows it. Timestamp columns are the system's and take nothing.
// Keys that name no column are ignored. On any refusal nothing is written.
template <class T>
std::vector<FieldError> json_to_record(const platform::sql::Table<T>& table, T& rec, const platform::Json& obj,
                                       const JsonIn& in) {
  std::vector<FieldError> errors;
  if (!obj.is_object()) return {{"", "Il corpo della richiesta deve essere un oggetto JSON."}};
  T updated = rec;
  const auto& defs = table.column_defs();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto i = table.column_index(it.key());
    if (!i) continue;
    bool allowed = in.writable.empty();
    for (auto w : in.writable) allowed = allowed || w == it.key();
    if (!allowed) continue;
    std::string error;
    auto v = record_io_detail::json_to_value(it.value(), table.columns()[*i], defs[*i].ops(), in.dates_from_text,
                                             error);
    if (!v) {
      errors.push_back({it.key(), error});
      continue;
    }
    if (platform::sql::is_null(*v) && table.columns()[*i].not_null) {
      errors.push_back({it.key(), "Il valore non può essere nullo."});
      continue;
    }
    table.set_field(updated, it.key(), *v);
  }
  if (errors.empty()) rec = std::move(updated);
  return errors;
}

template <class T>
std::vector<FieldError> json_to_record(const platform::sql::Table<T>& table, T& rec, const platform::Json& obj,
                                       std::span<const std::string_view> writable = {}) {
  return json_to_record(table, rec, obj, JsonIn{writable});
}

}  // namespace novatrio
