#include "app/core/render.h"

#include <algorithm>
#include <cstdio>

#include "app/core/models.h"
#include "app/core/record_io.h"
#include "platform/http/form.h"
#include "platform/money/decimal.h"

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
// A number in Italian form: 1.229,12 (places decimals, default 2).
jinja::Value numero_it(const jinja::Value& in, jinja::Positional args, jinja::Keywords) {
  if (in.is_none() || in.is_undefined()) return std::string();
  int places = args.empty() ? 2 : static_cast<int>(args[0].as_int());
  double v = 0;
  if (in.is_int()) v = static_cast<double>(in.as_int());
  else if (in.is_float()) v = in.as_float();
  else return in.str();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(places, 0, 10), v);
  std::string s(buf), out;
  std::size_t start = (s[0] == '-') ? 1 : 0;
  std::size_t dot = s.find('.');
  std::size_t int_end = dot == std::string::npos ? s.size() : dot;
  out = s.substr(0, start);
  for (std::size_t i = start; i < int_end; ++i) {
    if (i > start && (int_end - i) % 3 == 0) out += '.';
    out += s[i];
  }
  if (dot != std::string::npos) out += "," + s.substr(dot + 1);
  return out;
}

// Money kept as exact decimal text ("1229.12") in Italian form: 1.229,12;
// no floating point on the way. Text that is no number is shown as it is.
std::optional<std::string> decimal_it_text(const jinja::Value& in) {
  if (in.is_none() || in.is_undefined()) return std::string();
  std::string s = in.is_string() ? in.as_string() : in.str();
  if (auto d = platform::money::Decimal::parse(s)) return d->to_italian(2);
  return std::nullopt;
}
jinja::Value decimale_it(const jinja::Value& in, jinja::Positional, jinja::Keywords) {
  auto t = decimal_it_text(in);
  return t ? *t : in.str();
}
// The same with the euro sign: "1.229,12 €"; empty for a missing amount.
jinja::Value euro(const jinja::Value& in, jinja::Positional, jinja::Keywords) {
  if (in.is_none() || in.is_undefined()) return std::string();
  auto t = decimal_it_text(in);
  return t ? *t + " €" : in.str();
}

// A UTC time as stored by the database ("2026-12-20 10:11:12") in the
// server's own zone, same form; text that is no time is shown as it is.
jinja::Value utc_locale(const jinja::Value& in, jinja::Positional, jinja::Keywords) {
  if (in.is_none() || in.is_undefined()) return std::string();
  std::string s = in.str();
  auto t = platform::util::parse_iso_datetime(s);
  if (!t) return s;
  return platform::util::to_sql(platform::util::utc_to_local(*t));
}

}  // namespace

Renderer::Renderer(const std::filesystem::path& template_dir, const std::string& app_name,
                   const std::string& app_title, const std::string& app_version)
    : env_(jinja::Options{.template_dir = template_dir, .trim_blocks = true, .lstrip_blocks = true}) {
  env_.add_filter("data_it", data_it);
  env_.add_filter("numero_it", numero_it);
  env_.add_filter("decimale_it", decimale_it);
  env_.add_filter("euro", euro);
  env_.add_filter("utc_locale", utc_locale);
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

void add_form_errors(jinja::Map& ctx, const std::vector<FieldError>& errors) {
  jinja::List messages;
  jinja::Map by_field;
  for (const auto& e : errors) {
    messages.emplace_back(e.message);
    if (!e.field.empty() && !by_field.contains(e.field)) by_field.set(e.field, e.message);
  }
  ctx.set("errors", jinja::Value(std::move(messages)));
  ctx.set("field_errors", jinja::Value(std::move(by_field)));
}

namespace {
constexpr std::size_t kMaxFlashBytes = 300;
}  // namespace

void set_flash(web::Response& res, std::string_view message) {
  if (message.size() > kMaxFlashBytes) {
    std::size_t cut = kMaxFlashBytes;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;  // not inside a letter
    message = message.substr(0, cut);
  }
  web::CookieOptions o;
  o.max_age = 60;
  res.set_cookie(kFlashCookie, platform::http::percent_encode(message), o);
}

jinja::Value user_value(const Utente& u, std::initializer_list<jinja::Map::Entry> extra) {
  jinja::Map m;
  utenti_table().for_each_field<platform::util::Date>(u, [&m](const std::string& name, const auto& v) {
    if (name != "password_hash") m.set(name, detail::field_value(v));
  });
  for (const auto& [k, v] : extra) m.set(k, v);
  return jinja::Value(std::move(m));
}

web::Response Renderer::page(const web::Request& req, const std::string& name, jinja::Map context, int status) const {
  if (!context.contains("request")) context.set("request", request_value(req));
  // Parts of a page (their names start with "_") leave the notice to the page.
  std::optional<std::string> flash = name.starts_with("_") ? std::nullopt : req.cookie(kFlashCookie);
  if (flash) {
    std::string text = platform::http::percent_decode(flash->substr(0, 3 * kMaxFlashBytes));
    if (!context.contains("flash") && !text.empty()) context.set("flash", text);
  }
  auto res = web::Response::html(env_.render(name, jinja::Value(std::move(context))), status);
  if (flash) res.delete_cookie(kFlashCookie);
  return res;
}

}  // namespace novatrio
