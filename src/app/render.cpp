#include "app/render.h"

namespace novatrio {

namespace web = platform::web;

namespace {
// "YYYY-MM-DD" or a date-time text -> "DD/MM/YYYY"; anything else as it is.
jinja::Value data_it(const jinja::Value& in, jinja::Positional, jinja::Keywords) {
  if (in.is_none() || in.is_undefined()) return std::string();
  std::string s = in.str();
  if (auto d = platform::util::parse_iso_date(s.substr(0, 10))) return platform::util::format_it(*d);
  return s;
}
}  // namespace

Renderer::Renderer(const std::filesystem::path& template_dir, const std::string& app_name,
                   const std::string& app_title, const std::string& app_version)
    : env_(jinja::Options{.template_dir = template_dir, .trim_blocks = true, .lstrip_blocks = true}) {
  env_.add_filter("data_it", data_it);
  env_.add_global("app_name", app_name);
  env_.add_global("app_title", app_title);
  env_.add_global("app_version", app_version);
}

jinja::Value request_value(const web::Request& req) {
  jinja::Map query;
  for (const auto& [k, v] : req.query)
    if (!query.contains(k)) query.set(k, v);
  jinja::Map url{{"path", req.path}};
  return jinja::Map{{"path", req.path}, {"method", req.method}, {"query_params", std::move(query)}, {"url", std::move(url)}};
}

web::Response Renderer::page(const web::Request& req, const std::string& name, jinja::Map context, int status) const {
  if (!context.contains("request")) context.set("request", request_value(req));
  return web::Response::html(env_.render(name, jinja::Value(std::move(context))), status);
}

}  // namespace novatrio
