// The operation log page: every entry of the registers, newest first, with
// filters by user, practice number and day range.
#include <charconv>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/registry/routes.h"
#include "app/core/registry.h"
#include "platform/sql/dialect.h"
#include "platform/util/time.h"
#include "platform/web/json_reader.h"

namespace novatrio {

namespace web = platform::web;
namespace sql = platform::sql;

namespace {

constexpr std::size_t kLogPerPage = 50;

// An integer as a query value may carry it: blanks around, an optional sign,
// digits. Values past the 64-bit range saturate, so a huge page number still
// means "the last page" and a huge id simply matches nothing.
std::optional<std::int64_t> read_int(const std::string& raw) {
  std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  bool negative = t[0] == '-';
  std::size_t start = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (start == t.size()) return std::nullopt;
  for (std::size_t i = start; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data() + start, t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<platform::util::Date> read_day(const std::string& raw) {
  return platform::util::parse_iso_date(trim(raw));
}

// The WHERE clause of the filters and its bound values.
struct Filter {
  std::string where;
  std::vector<sql::Value> args;
  void add(const std::string& clause) { where += (where.empty() ? " WHERE " : " AND ") + clause; }
};

Filter build_filter(const std::string& utente_id, const std::string& pratica_numero, const std::string& data_da,
                    const std::string& data_a) {
  using platform::util::to_iso;
  Filter f;
  // Stored times are "YYYY-MM-DD HH:MM:SS[.ffffff]" text: a day starts at its
  // bare date (which sorts before any time of it) and ends before the next
  // day's, so midnight and the last second both belong to their day.
  if (auto d = read_day(data_da)) {
    f.add("timestamp >= ?");
    f.args.emplace_back(to_iso(*d));
  }
  if (auto d = read_day(data_a)) {
    f.add("timestamp < ?");
    f.args.emplace_back(to_iso(*d + std::chrono::days(1)));
  }
  if (auto uid = read_int(utente_id)) {
    f.add("utente_id = ?");
    f.args.emplace_back(*uid);
  }
  // A number no practice has leaves the subquery empty, and so the page.
  if (auto numero = read_int(pratica_numero)) {
    f.add("entita = 'Pratica' AND entita_id IN (SELECT id FROM pratiche WHERE numero = ?)");
    f.args.emplace_back(*numero);
  }
  return f;
}

// Practice id -> numero for the practices still there, in one query.
std::map<std::int64_t, std::int64_t> practice_numbers(sql::Session& db, const std::vector<LogOperazione>& entries) {
  sql::List ids;
  for (const auto& e : entries)
    if (e.entita == "Pratica" && e.entita_id) ids.add(*e.entita_id);
  std::map<std::int64_t, std::int64_t> out;
  if (ids.empty()) return out;
  // One statement with a single parameter however long the log is.
  for (const auto& row : db.query("SELECT id, numero FROM pratiche WHERE " + sql::in_list("id"), ids))
    out[row.get<std::int64_t>("id")] = row.get<std::int64_t>("numero");
  return out;
}

std::string user_name(const Utente& u) {
  std::string name = trim(u.cognome.value_or("") + " " + u.nome.value_or(""));
  if (name.empty()) name = u.denominazione.value_or("");
  if (name.empty()) name = u.email.value_or("");
  return name.empty() ? "Utente " + std::to_string(u.id) : name;
}

// The stored details as a person reads them: an Italian label and a value
// per member (and a link where one is known), in the stored order. Details
// that are not a JSON object come back as their text.
jinja::Value detail_items(const std::optional<std::string>& dettagli,
                          const std::map<std::int64_t, std::string>& user_names) {
  static const std::map<std::string, std::string> kLabels = {
      {"label", "Nome"},         {"email", "E-mail"},          {"pec", "PEC"},
      {"filename", "File"},      {"display_name", "Nome mostrato"}, {"file", "File"},
      {"created", "Create"},     {"skipped_existing", "Già presenti"}, {"numero", "Numero"},
      {"persona_id", "Persona"}, {"in_corso", "Stato"},        {"responsabile_id", "Responsabile"},
      {"curia", "Autorità giudiziaria"}, {"valore_causa", "Valore della causa"}, {"rg_numero", "Numero RG"},
      {"rg_anno", "Anno RG"},
  };
  jinja::List out;
  if (!dettagli || dettagli->empty()) return jinja::Value(std::move(out));
  platform::Json j = platform::read_json_or_discarded(*dettagli);
  if (!j.is_object()) {
    out.push_back(jinja::Map{{"label", "Dettagli"}, {"value", *dettagli}, {"href", ""}});
    return jinja::Value(std::move(out));
  }
  for (const auto& [key, v] : j.items()) {
    auto label = kLabels.find(key);
    std::string value, href;
    if (v.is_null()) value = "—";
    else if (key == "in_corso" && v.is_boolean()) value = v.get<bool>() ? "In corso" : "In archivio";
    else if (v.is_boolean()) value = v.get<bool>() ? "sì" : "no";
    else if (v.is_string()) value = v.get<std::string>();
    else value = v.dump();
    if (key == "persona_id" && v.is_number_integer()) href = "/persone/" + value + "/edit";
    if (key == "responsabile_id" && v.is_number_integer())
      if (auto u = user_names.find(v.get<std::int64_t>()); u != user_names.end()) value = u->second;
    out.push_back(jinja::Map{{"label", label == kLabels.end() ? key : label->second}, {"value", value}, {"href", href}});
  }
  return jinja::Value(std::move(out));
}

web::Response log_page(Ctx& c) {
  auto& req = c.req;
  auto& db = c.db;
  auto param = [&req](const char* name) { return req.query_value(name).value_or(""); };
  const std::string f_utente_id = param("utente_id"), f_pratica_numero = param("pratica_numero"),
                    f_data_da = param("data_da"), f_data_a = param("data_a");
  long long page = std::max<std::int64_t>(1, read_int(param("page")).value_or(1));

  const auto& logs = log_operazioni_table();
  Filter filter = build_filter(f_utente_id, f_pratica_numero, f_data_da, f_data_a);
  // Only the page shown is read: the log grows for ever.
  auto total = db.query_values("SELECT COUNT(*) FROM log_operazioni" + filter.where, filter.args)
                   .front()
                   .get<std::int64_t>(0);
  PageInfo info = paginate_info(static_cast<std::size_t>(total), page, kLogPerPage);
  std::vector<sql::Value> args = filter.args;
  args.emplace_back(static_cast<std::int64_t>(kLogPerPage));
  args.emplace_back(static_cast<std::int64_t>(info.first));
  std::vector<LogOperazione> entries;
  for (const auto& row : db.query_values("SELECT " + logs.select_list() + " FROM log_operazioni" + filter.where +
                                             " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?",
                                         args))
    entries.push_back(logs.from_row(row));
  auto numeri = practice_numbers(db, entries);

  std::vector<Utente> utenti = utenti_table().select(db, "ORDER BY cognome ASC, nome ASC, id ASC");
  std::map<std::int64_t, jinja::Value> user_values;
  std::map<std::int64_t, std::string> user_names;
  jinja::List utenti_opts;
  for (const auto& u : utenti) {
    jinja::Value v = user_value(u);
    user_values.emplace(u.id, v);
    user_names.emplace(u.id, user_name(u));
    utenti_opts.push_back(std::move(v));
  }

  jinja::List rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    jinja::Value row = record_value(logs, e);
    jinja::Map m = row.as_map();
    auto user = e.utente_id ? user_values.find(*e.utente_id) : user_values.end();
    m.set("utente", user == user_values.end() ? jinja::Value(nullptr) : user->second);
    auto numero = (e.entita == "Pratica" && e.entita_id) ? numeri.find(*e.entita_id) : numeri.end();
    m.set("pratica_numero", numero == numeri.end() ? jinja::Value(nullptr) : jinja::Value(numero->second));
    m.set("dettagli_voci", detail_items(e.dettagli, user_names));
    rows.push_back(jinja::Value(std::move(m)));
  }

  return c.page("log_list.html",
                  {{"logs_page", page_value(info, std::move(rows))},
                   {"f_utente_id", f_utente_id},
                   {"f_pratica_numero", f_pratica_numero},
                   {"f_data_da", f_data_da},
                   {"f_data_a", f_data_a},
                   {"utenti_opts", jinja::Value(std::move(utenti_opts))}});
}

}  // namespace

void mount_logs(Routes& r) { r.get("/log", log_page); }

}  // namespace novatrio
