#pragma once
// Page rendering: one template environment over the template folder.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/jinja/jinja.h"
#include "platform/sql/schema.h"
#include "platform/util/time.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace novatrio {

namespace jinja = platform::jinja;

class Renderer {
 public:
  Renderer(const std::filesystem::path& template_dir, const std::string& app_name, const std::string& app_title,
           const std::string& app_version);
  // Renders a page; every page gets `request` and the program's name and version.
  platform::web::Response page(const platform::web::Request& req, const std::string& name, jinja::Map context,
                               int status = 200) const;
  jinja::Environment& env() { return env_; }

 private:
  jinja::Environment env_;
};

jinja::Value request_value(const platform::web::Request& req);

// A notice for the next page the browser shows (after a redirect that has
// no page to say it on, such as a deletion): kept in a short-lived cookie
// of its own, shown and cleared by the next full page rendered.
void set_flash(platform::web::Response& res, std::string_view message);
inline constexpr const char* kFlashCookie = "avviso";

struct FieldError;
// A refused form's messages into a page's context: `errors`, every message
// (the top of the form), and `field_errors`, {field name: message} (beside
// each field; an error of no field is only at the top).
void add_form_errors(jinja::Map& ctx, const std::vector<FieldError>& errors);

namespace detail {
// One field as record_value shows it.
template <class V>
jinja::Value field_value(const V& v) {
  if constexpr (std::is_same_v<V, platform::util::Date>) {
    return jinja::Value(platform::util::to_iso(v));
  } else if constexpr (std::is_same_v<V, std::optional<platform::util::Date>>) {
    return v ? jinja::Value(platform::util::to_iso(*v)) : jinja::Value(nullptr);
  } else if constexpr (std::is_same_v<V, platform::sql::FieldRef>) {
    auto sv = v.value();
    return platform::sql::is_null(sv) ? jinja::Value(nullptr) : jinja::Value(platform::sql::value_as_text(sv));
  } else if constexpr (requires { v.has_value(); }) {
    return v ? jinja::Value(*v) : jinja::Value(nullptr);
  } else {
    return jinja::Value(v);
  }
}
}  // namespace detail

// A record as a template value: a map of its columns (dates as ISO text),
// then `extra` keys, which replace a column of the same name.
template <class T>
jinja::Value record_value(const platform::sql::Table<T>& table, const T& rec,
                          std::initializer_list<jinja::Map::Entry> extra = {}) {
  jinja::Map m;
  table.template for_each_field<platform::util::Date>(
      rec, [&m](const std::string& name, const auto& v) { m.set(name, detail::field_value(v)); });
  for (const auto& [k, v] : extra) m.set(k, v);
  return jinja::Value(std::move(m));
}

// The same record read lazily: a column becomes a template value only when
// the template reads it, so long lists skip building a map per row. `extra`
// attributes come first. Anything beyond attribute reads (iteration, str,
// tojson) sees the record_value map. `table` must outlive the rendering.
template <class T>
class RecordObject final : public jinja::Object {
 public:
  using Extra = std::vector<std::pair<std::string, jinja::Value>>;
  RecordObject(const platform::sql::Table<T>& table, T rec, Extra extra)
      : table_(&table), rec_(std::move(rec)), extra_(std::move(extra)) {}

  jinja::Value get_attr(std::string_view name) const override {
    for (const auto& [k, v] : extra_)
      if (k == name) return v;
    jinja::Value out;
    bool found = table_->template visit_field<platform::util::Date>(
        rec_, name, [&out](const std::string&, const auto& v) { out = detail::field_value(v); });
    return found ? out : jinja::Value::undefined(std::string(name));
  }
  std::string str() const override { return as_map().str(); }
  bool truthy() const override { return true; }
  std::optional<jinja::List> items() const override {
    jinja::List keys;
    for (const auto& e : as_map().as_map()) keys.emplace_back(e.first);
    return keys;
  }
  std::optional<std::size_t> length() const override { return as_map().as_map().size(); }
  std::string type_name() const override { return "dict"; }
  jinja::Value to_value() const override { return as_map(); }

 private:
  jinja::Value as_map() const {
    jinja::Map m = record_value(*table_, rec_).as_map();
    for (const auto& [k, v] : extra_) m.set(k, v);
    return jinja::Value(std::move(m));
  }
  const platform::sql::Table<T>* table_;
  T rec_;
  Extra extra_;
};

template <class T>
jinja::Value record_object(const platform::sql::Table<T>& table, T rec,
                           typename RecordObject<T>::Extra extra = {}) {
  return jinja::Value(std::shared_ptr<const jinja::Object>(
      std::make_shared<const RecordObject<T>>(table, std::move(rec), std::move(extra))));
}

struct Utente;
// A user as every template sees one (current_user, lists, forms): the record
// without its password hash, then `extra` keys.
jinja::Value user_value(const Utente& u, std::initializer_list<jinja::Map::Entry> extra = {});

}  // namespace novatrio
