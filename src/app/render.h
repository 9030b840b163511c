#pragma once
// Page rendering: one template environment over the template folder.
#include <filesystem>
#include <string>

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

// A record as a template value: a map of its columns (dates as ISO text).
template <class T>
jinja::Value record_value(const platform::sql::Table<T>& table, const T& rec) {
  jinja::Map m;
  table.template for_each_field<platform::util::Date>(rec, [&m](const std::string& name, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, platform::util::Date>) {
      m.set(name, platform::util::to_iso(v));
    } else if constexpr (std::is_same_v<V, std::optional<platform::util::Date>>) {
      m.set(name, v ? jinja::Value(platform::util::to_iso(*v)) : jinja::Value(nullptr));
    } else if constexpr (std::is_same_v<V, platform::sql::FieldRef>) {
      auto sv = v.value();
      m.set(name, platform::sql::is_null(sv) ? jinja::Value(nullptr) : jinja::Value(platform::sql::value_as_text(sv)));
    } else if constexpr (requires { v.has_value(); }) {
      m.set(name, v ? jinja::Value(*v) : jinja::Value(nullptr));
    } else {
      m.set(name, jinja::Value(v));
    }
  });
  return jinja::Value(std::move(m));
}

}  // namespace novatrio
