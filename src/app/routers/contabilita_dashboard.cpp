// The accounting dashboard. It only reads: every figure is one aggregate
// query, money summed in integer cents and turned back into exact decimals.
#include "app/routers/contabilita_dashboard.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/auth.h"
#include "app/contabilita_documenti.h"
#include "app/models_contabilita.h"
#include "app/models_registry.h"
#include "app/registry.h"
#include "app/render.h"
#include "app/services/fee_calc.h"

namespace novatrio {

namespace web = platform::web;
using platform::sql::Session;
using platform::util::Date;

namespace {

std::string decimal_text(const Decimal& d) { return fee_calc::round_amount(d).to_fixed(2); }
std::string cents_text(std::int64_t cents) { return decimal_text(Decimal(cents) / Decimal(100)); }

struct Selection {
  std::optional<std::int64_t> anno;  // nothing: all years
};

Selection select_year(std::string_view anno, Date today) {
  if (anno == "tutti") return {};
  if (auto n = web::parse_int(anno)) return {*n};
  return {today.year()};
}

// Issued, paid, unpaid and overdue of one kind. A document without a total
// is left out entirely. Paid here means a residue of zero or less, an empty
// amount collected counting 0.00 (so a zero total with nothing collected is
// paid); a paid document adds its total, not what was collected.
struct KindStats {
  std::int64_t emesse = 0, pagate = 0, non_pagate = 0, scadute = 0;
  std::int64_t emesso = 0, incassato = 0, residuo = 0;  // cents
};

KindStats kind_stats(Session& db, const char* tipo, const Selection& sel, Date limite_scaduto) {
  // LIMIT -1 keeps the inner query from being flattened into the aggregate,
  // so each row's cents are computed once rather than in every CASE; the
  // dashboard's covering index answers it without touching the table.
  std::string sql = std::string(
                        "SELECT COUNT(*),"
                        " COALESCE(SUM(CASE WHEN i >= t THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN i < t AND dd IS NOT NULL AND dd <= ? THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(t), 0),"
                        " COALESCE(SUM(CASE WHEN i >= t THEN t ELSE i END), 0)"
                        " FROM (SELECT ") +
                    documenti::kCentsTotale + " AS t, COALESCE(" + documenti::kCentsIncassato +
                    ", 0) AS i, data_documento AS dd FROM documenti_onorari"
                    " WHERE tipo = ? AND totale IS NOT NULL" +
                    (sel.anno ? " AND anno = ?" : "") + " LIMIT -1)";
  std::vector<platform::sql::Value> args{platform::util::to_iso(limite_scaduto), std::string(tipo)};
  if (sel.anno) args.emplace_back(*sel.anno);
  auto row = db.query_one_values(sql, args);
  KindStats s;
  if (!row) return s;
  s.emesse = row->get<std::int64_t>(0);
  s.pagate = row->get<std::int64_t>(1);
  s.non_pagate = s.emesse - s.pagate;
  s.scadute = row->get<std::int64_t>(2);
  s.emesso = row->get<std::int64_t>(3);
  s.incassato = row->get<std::int64_t>(4);
  // A paid document adds its total to both, an unpaid one its collected
  // part and its residue: what is issued and not collected is outstanding.
  s.residuo = s.emesso - s.incassato;
  return s;
}

void set_kind(jinja::Map& m, const char* prefix, const KindStats& s) {
  const std::string p = prefix;
  m.set(p + "totale_emesso", cents_text(s.emesso));
  m.set(p + "totale_incassato", cents_text(s.incassato));
  m.set(p + "totale_residuo", cents_text(s.residuo));
  m.set(p + "count_emesse", s.emesse);
  m.set(p + "count_pagate", s.pagate);
  m.set(p + "count_non_pagate", s.non_pagate);
  m.set(p + "count_scadute", s.scadute);
}

// The five latest of one kind. SQLite sorts NULL lowest, so a descending
// date puts undated documents last and the (tipo, data_documento) index
// can serve the order.
jinja::Value latest(Session& db, const char* tipo, const Selection& sel) {
  auto docs = sel.anno ? documenti_onorari_table().select(
                             db, "WHERE tipo = ? AND anno = ? ORDER BY data_documento DESC, id DESC LIMIT 5",
                             std::string(tipo), *sel.anno)
                       : documenti_onorari_table().select(db, "WHERE tipo = ? ORDER BY data_documento DESC, id DESC LIMIT 5",
                                                          std::string(tipo));
  jinja::List out;
  for (const auto& d : docs) out.push_back(documenti::documento_value(d, documenti::cliente_of(db, d)));
  return jinja::Value(std::move(out));
}

}  // namespace

jinja::Map dashboard_context(Session& db, Date today, std::string_view anno) {
  const Selection sel = select_year(anno, today);
  const Date limite_scaduto = today - std::chrono::days(30);
  const std::string dal_12m = platform::util::to_iso(today - std::chrono::days(365));

  jinja::Map m;
  m.set("anno_corrente", sel.anno ? jinja::Value(*sel.anno) : jinja::Value(nullptr));
  m.set("filtro_tutti", !sel.anno);
  m.set("today", platform::util::to_iso(today));
  m.set("data_limite_scaduto", platform::util::to_iso(limite_scaduto));

  jinja::List anni;
  for (const auto& row : db.query("SELECT DISTINCT anno FROM documenti_onorari WHERE tipo = ? AND anno IS NOT NULL"
                                  " ORDER BY anno DESC",
                                  std::string(documento_tipo::parcella)))
    anni.emplace_back(row.get<std::int64_t>(0));
  m.set("anni_disponibili", std::move(anni));

  set_kind(m, "", kind_stats(db, documento_tipo::parcella, sel, limite_scaduto));
  m.set("ultime_parcelle", latest(db, documento_tipo::parcella, sel));
  set_kind(m, "fatture_", kind_stats(db, documento_tipo::fattura, sel, limite_scaduto));
  m.set("ultime_fatture", latest(db, documento_tipo::fattura, sel));

  m.set("persone_clienti_totali", db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone WHERE is_cliente"));
  // Any year, whatever the selection; credit notes do not count.
  m.set("clienti_attivi_12m",
        db.scalar<std::int64_t>("SELECT COUNT(DISTINCT persona_id) FROM documenti_onorari"
                                " WHERE tipo IN (?, ?) AND data_documento >= ? AND persona_id IS NOT NULL",
                                std::string(documento_tipo::parcella), std::string(documento_tipo::fattura), dal_12m));

  auto pr = db.query_one(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN in_corso THEN 1 ELSE 0 END), 0),"
      " COALESCE(SUM(CASE WHEN in_corso AND valore_causa IS NOT NULL THEN 1 ELSE 0 END), 0),"
      " COALESCE(SUM(CASE WHEN in_corso THEN valore_causa END), 0) FROM pratiche");
  const std::int64_t con_valore = pr->get<std::int64_t>(2);
  m.set("pratiche_totali", pr->get<std::int64_t>(0));
  m.set("pratiche_in_corso", pr->get<std::int64_t>(1));
  m.set("valore_causa_medio",
        decimal_text(con_valore ? Decimal(pr->get<std::int64_t>(3)) / Decimal(con_valore) : Decimal()));

  m.set("incassi_ultimo_mese",
        cents_text(db.scalar<std::int64_t>(std::string("SELECT COALESCE(SUM(CAST(ROUND(CAST(importo AS REAL) * 100)"
                                                       " AS INTEGER)), 0) FROM movimenti_contabili"
                                                       " WHERE tipo = ? AND data_movimento >= ?"),
                                           std::string(movimento_tipo::entrata), platform::util::to_iso(limite_scaduto))));

  jinja::List persone;
  for (const auto& p : persone_table().select(db, "ORDER BY id DESC LIMIT 5"))
    persone.push_back(record_value(persone_table(), p, {{"label", build_persona_label(p)}}));
  m.set("persone_recenti", persone);
  m.set("ultime_persone", std::move(persone));

  jinja::List pratiche;
  for (const auto& p : pratiche_table().select(db, "ORDER BY created_at DESC, id DESC LIMIT 5"))
    pratiche.push_back(record_value(pratiche_table(), p));
  m.set("pratiche_recenti", pratiche);
  m.set("ultime_pratiche", std::move(pratiche));
  return m;
}

void mount_contabilita_dashboard(web::Router& router, App& app) {
  router.get("/contabilita/dashboard", [&app](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    jinja::Map ctx =
        dashboard_context(db, platform::util::local_today(), req.query_value("anno").value_or(std::string()));
    ctx.set("current_user", record_value(utenti_table(), me));
    return app.page(req, "contabilita_dashboard.html", std::move(ctx));
  });
}

}  // namespace novatrio
