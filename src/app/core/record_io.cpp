#include "app/core/record_io.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>

#include "app/core/registry.h"
#include "app/core/validation.h"
#include "platform/http/utf8.h"

namespace novatrio::record_io_detail {

namespace sql = platform::sql;
using platform::Json;
using platform::money::Decimal;
using platform::util::Date;

namespace {

std::optional<std::string> posted(const platform::web::Request& req, const std::string& name) {
  return req.form_value(name);
}

sql::Value text_or_null(std::string s) {
  if (s.empty()) return {};
  return s;
}

bool is_kind(const sql::FieldOps& ops, std::initializer_list<sql::FieldKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), ops.kind) != kinds.end();
}

template <class U>
bool is_type(const sql::FieldOps& ops) {
  return *ops.type == typeid(U) || *ops.type == typeid(std::optional<U>);
}

}  // namespace

std::optional<sql::Value> form_value(const platform::web::Request& req, const FormField& f, const sql::Value& stored,
                                     std::string& error) {
  auto raw = posted(req, f.name);
  bool text_rule = f.rule == FormRule::as_posted || f.rule == FormRule::trimmed || f.rule == FormRule::text_or_null ||
                   f.rule == FormRule::upper_or_null;
  // E-mail fields are checked by their forms, which name them.
  if (text_rule && raw && !is_email_column(f.name)) {
    if (auto bad = text_field_error(*raw)) {
      error = *bad;
      return std::nullopt;
    }
  }
  switch (f.rule) {
    case FormRule::as_posted: return sql::Value{raw.value_or("")};
    case FormRule::trimmed: return sql::Value{trim(raw.value_or(""))};
    case FormRule::text_or_null: return text_or_null(trim(raw.value_or("")));
    case FormRule::upper_or_null: return text_or_null(ascii_upper(trim(raw.value_or(""))));
    case FormRule::truthy: return sql::Value{std::int64_t{truthy(raw) ? 1 : 0}};
    case FormRule::filled: return sql::Value{std::int64_t{raw ? 1 : 0}};
    case FormRule::date_or_null: {
      auto d = platform::util::parse_iso_date(trim(raw.value_or("")));
      if (!d) return sql::Value{};
      return sql::Value{platform::util::to_iso(*d)};
    }
    case FormRule::choice: {
      if (!raw) {
        if (!f.absent_default.empty()) return sql::Value{f.absent_default};
        bool empty = sql::is_null(stored) || sql::value_as_text(stored).empty();
        return empty ? std::optional<sql::Value>(sql::Value{f.fallback}) : std::nullopt;
      }
      if (std::find(f.choices.begin(), f.choices.end(), *raw) == f.choices.end()) {
        error = f.message;
        return std::nullopt;
      }
      return sql::Value{*raw};
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kChoicesListed = 12;

bool is_datetime(const sql::ColumnMeta& column) { return column.kind == sql::ColumnKind::Timestamp; }

// The n of VARCHAR(n); nothing for other declared types.
std::optional<std::size_t> varchar_length(const std::string& sql_type) {
  constexpr std::string_view prefix = "VARCHAR(";
  if (sql_type.rfind(prefix, 0) != 0 || sql_type.back() != ')') return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = prefix.size(); i + 1 < sql_type.size(); ++i) {
    if (sql_type[i] < '0' || sql_type[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(sql_type[i] - '0');
  }
  return n;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<sql::Value> text_value(const Json& v, const sql::ColumnMeta& column, std::string& error) {
  if (!v.is_string()) {
    error = "Deve essere un testo.";
    return std::nullopt;
  }
  const std::string& s = v.get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) {
    error = "Il testo non può contenere il carattere nullo.";
  } else if (auto bad = column_text_error(column.name, s)) {
    error = *bad;
  } else if (!column.choices.empty() &&
             std::find(column.choices.begin(), column.choices.end(), s) == column.choices.end()) {
    // A long list (the countries) is the schema's to show, not every refusal's.
    if (column.choices.size() > kChoicesListed) {
      error = "Non è uno dei valori ammessi (l'elenco è nello schema OpenAPI).";
    } else {
      error = "Deve essere uno di: ";
      for (std::size_t i = 0; i < column.choices.size(); ++i) error += (i ? ", " : "") + column.choices[i];
      error += ".";
    }
  } else if (auto max = varchar_length(column.sql_type); max && code_points(s) > *max) {
    error = "Al massimo " + std::to_string(*max) + " caratteri.";
  } else {
    return sql::Value{s};
  }
  return std::nullopt;
}

std::optional<sql::Value> decimal_value(const Json& v, std::string& error) {
  std::optional<Decimal> d;
  if (v.is_string()) d = Decimal::parse(v.get<std::string>());
  else if (v.is_number_integer()) d = Decimal::parse(v.dump());
  else if (v.is_number_float()) d = Decimal::parse(v.dump());
  // At most 12 digits with 2 decimals: below 10^10 in absolute value once rounded.
  static const Decimal kLimit = *Decimal::parse("10000000000");
  if (d && d->abs() < kLimit) {
    Decimal rounded = d->quantize(-2);
    if (rounded.abs() < kLimit) return sql::Value{rounded.to_fixed(2)};
  }
  error = "Deve essere un importo con al massimo 12 cifre e 2 decimali.";
  return std::nullopt;
}

}  // namespace

std::optional<sql::Value> json_to_value(const Json& v, const sql::ColumnMeta& column, const sql::FieldOps& ops,
                                        bool dates_from_text, std::string& error) {
  using K = sql::FieldKind;
  // The record-keeping times are written by the database and the system.
  if (is_datetime(column)) {
    error = "Data e ora sono scritte dal sistema e non si possono impostare.";
    return std::nullopt;
  }
  if (is_type<Date>(ops) && !dates_from_text) {
    error = "Le date non si possono impostare da questa interfaccia.";
    return std::nullopt;
  }
  if (v.is_null()) return sql::Value{};
  if (is_kind(ops, {K::Int, K::Int64, K::OptInt, K::OptInt64})) {
    // nlohmann keeps integers past INT64_MAX as unsigned: never wrap them.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
      error = "Numero intero fuori dall'intervallo.";
    else if (v.is_number_integer()) return sql::Value{v.get<std::int64_t>()};
    else error = "Deve essere un numero intero.";
    return std::nullopt;
  }
  if (is_kind(ops, {K::Bool, K::OptBool})) {
    if (v.is_boolean()) return sql::Value{std::int64_t{v.get<bool>() ? 1 : 0}};
    error = "Deve essere true o false.";
    return std::nullopt;
  }
  if (is_kind(ops, {K::Double, K::OptDouble})) {
    if (v.is_number() && std::isfinite(v.get<double>())) return sql::Value{v.get<double>()};
    error = "Deve essere un numero.";
    return std::nullopt;
  }
  if (is_kind(ops, {K::String, K::OptString})) return text_value(v, column, error);
  if (is_type<Date>(ops)) {
    if (v.is_string())
      if (auto d = platform::util::parse_iso_date(v.get<std::string>())) return sql::Value{platform::util::to_iso(*d)};
    error = "Deve essere una data nella forma AAAA-MM-GG.";
    return std::nullopt;
  }
  if (is_type<Decimal>(ops)) return decimal_value(v, error);
  error = "Tipo di valore non gestito.";
  return std::nullopt;
}

namespace {

bool is_integer_kind(sql::FieldKind k) {
  using K = sql::FieldKind;
  return k == K::Int || k == K::Int64 || k == K::OptInt || k == K::OptInt64;
}

void two_digits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// 2026-12-20T10:11:12, and .123456 when there are microseconds; by hand, as
// a long list writes two of them per row.
void iso_local(std::string& out, const platform::util::DateTime& t) {
  platform::util::Date d = t.date();
  char buf[32] = "0000-00-00T00:00:00.000000";
  unsigned year = static_cast<unsigned>(std::clamp(d.year(), 0, 9999));
  two_digits(buf, year / 100);
  two_digits(buf + 2, year % 100);
  two_digits(buf + 5, d.month());
  two_digits(buf + 8, d.day());
  two_digits(buf + 11, static_cast<unsigned>(t.hour()));
  two_digits(buf + 14, static_cast<unsigned>(t.minute()));
  two_digits(buf + 17, static_cast<unsigned>(t.second()));
  std::size_t n = 19;
  if (unsigned us = static_cast<unsigned>(t.microsecond()); us != 0) {
    for (int k = 25; k >= 20; --k, us /= 10) buf[k] = static_cast<char>('0' + us % 10);
    n = 26;
  }
  out.assign(buf, n);
}

}  // namespace

JsonView json_view(const sql::Value& v, const sql::ColumnMeta& column, const sql::FieldOps& ops,
                   std::string& scratch) {
  using K = sql::FieldKind;
  JsonView out;
  if (sql::is_null(v)) return out;
  if (ops.kind == K::Bool || ops.kind == K::OptBool) {
    out.kind = JsonView::boolean;
    out.integer_value = sql::value_as_int64(v) != 0;
  } else if (is_integer_kind(ops.kind)) {
    out.kind = JsonView::integer;
    out.integer_value = sql::value_as_int64(v);
  } else if (ops.kind == K::Double || ops.kind == K::OptDouble) {
    out.real_value = sql::value_as_double(v);
    out.kind = std::isfinite(out.real_value) ? JsonView::real : JsonView::null;
  } else {
    // Text, dates (stored as ISO text) and amounts (two-decimal text) as text.
    out.kind = JsonView::text;
    if (auto* s = std::get_if<std::string>(&v)) out.text_value = *s;
    else out.text_value = scratch = sql::value_as_text(v);
    if (is_datetime(column)) {
      // A text that is no date-time (written by hand) goes out as it is.
      if (auto utc = platform::util::parse_iso_datetime(out.text_value)) {
        iso_local(scratch, platform::util::to_local(std::chrono::system_clock::time_point(utc->to_sys())));
        out.text_value = scratch;
      }
    }
    if (!platform::http::is_valid_utf8(out.text_value)) out.text_value = scratch = platform::http::to_valid_utf8(out.text_value);
  }
  return out;
}

Json to_json(const JsonView& v) {
  switch (v.kind) {
    case JsonView::null: return nullptr;
    case JsonView::boolean: return v.integer_value != 0;
    case JsonView::integer: return v.integer_value;
    case JsonView::real: return v.real_value;
    case JsonView::text: return std::string(v.text_value);
  }
  return nullptr;
}

namespace {

// As nlohmann's dump writes strings: UTF-8 as is, the short escapes, other
// control characters as \\u00xx.
void append_string(std::string& out, std::string_view s) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

}  // namespace

void append_json(std::string& out, const JsonView& v) {
  char buf[32];
  switch (v.kind) {
    case JsonView::null: out += "null"; return;
    case JsonView::boolean: out += v.integer_value ? "true" : "false"; return;
    case JsonView::integer: {
      auto end = std::to_chars(buf, buf + sizeof buf, v.integer_value).ptr;
      out.append(buf, end);
      return;
    }
    case JsonView::real: out += Json(v.real_value).dump(); return;
    case JsonView::text: append_string(out, v.text_value); return;
  }
}

void append_json_key(std::string& out, const std::string& name) {
  append_string(out, name);
  out += ':';
}

}  // namespace novatrio::record_io_detail
