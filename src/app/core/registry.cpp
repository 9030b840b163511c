#include "app/core/registry.h"

#include <algorithm>

#include "platform/util/text.h"

namespace novatrio {

using platform::Json;

std::string log_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        out += log_json(it.value());
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += log_json(v[i]);
      }
      return out + "]";
    }
    default:
      return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void log_operazione(platform::sql::Session& db, const Utente* utente, const std::string& azione,
                    const std::string& entita, std::optional<std::int64_t> entita_id, const Json& dettagli) {
  if (!utente) return;
  LogOperazione e;
  e.utente_id = utente->id;
  e.azione = azione;
  e.entita = entita;
  e.entita_id = entita_id;
  if (dettagli.is_object() && !dettagli.empty()) e.dettagli = log_json(dettagli);
  log_operazioni_table().insert(db, e);
}

PageInfo paginate_info(std::size_t total, long long page, std::size_t per_page) {
  PageInfo p;
  if (per_page == 0) per_page = 5;
  p.total = total;
  p.pages = std::max<std::size_t>(1, (total + per_page - 1) / per_page);
  long long clamped = std::clamp<long long>(page, 1, static_cast<long long>(p.pages));
  p.page = static_cast<std::size_t>(clamped);
  p.first = std::min(total, (p.page - 1) * per_page);
  p.last = std::min(total, p.first + per_page);
  if (p.page > 1) p.prev_page = p.page - 1;
  if (p.page < p.pages) p.next_page = p.page + 1;
  return p;
}

jinja::Value paginate(const jinja::List& items, long long page, std::size_t per_page) {
  PageInfo p = paginate_info(items.size(), page, per_page);
  return page_value(p, jinja::List(items.begin() + static_cast<std::ptrdiff_t>(p.first),
                                   items.begin() + static_cast<std::ptrdiff_t>(p.last)));
}

jinja::Value page_value(const PageInfo& p, jinja::List entries) {
  auto opt = [](const std::optional<std::size_t>& v) { return v ? jinja::Value(static_cast<std::int64_t>(*v)) : jinja::Value(nullptr); };
  return jinja::Map{{"entries", jinja::Value(std::move(entries))},
                    {"page", static_cast<std::int64_t>(p.page)},
                    {"pages", static_cast<std::int64_t>(p.pages)},
                    {"total", static_cast<std::int64_t>(p.total)},
                    {"prev_page", opt(p.prev_page)},
                    {"next_page", opt(p.next_page)}};
}

std::string trim(std::string_view s) { return std::string(platform::util::trim(s)); }
std::string ascii_upper(std::string s) { return platform::util::ascii_upper(s); }
std::string ascii_lower(std::string s) { return platform::util::ascii_lower(s); }

bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = ascii_lower(trim(*value));
  // "Sì" lower-cases its accented letter outside ASCII: compare both forms.
  return v == "1" || v == "true" || v == "on" || v == "yes" || v == "si" || v == "sì" || v == "sÌ" || v == "y";
}

std::string contains_pattern(std::string_view text) {
  if (text.empty()) return "%";
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::string like_pattern(const std::optional<std::string>& text) {
  return contains_pattern(text ? trim(*text) : std::string());
}

}  // namespace novatrio
