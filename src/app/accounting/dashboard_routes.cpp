// The accounting dashboard. It only reads. Money is summed here in exact
// integer cents, never as floating point; a stored amount outside the money
// columns' range is left out rather than let it break the page.
#include "app/accounting/dashboard_routes.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/models_contabilita.h"
#include "app/accounting/note_credito.h"
#include "app/registry/models_registry.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "app/core/render.h"
#include "app/accounting/fee_calc.h"

namespace novatrio {

namespace web = platform::web;
using platform::sql::Session;
using platform::util::Date;

namespace {

// A sum of integers (cents, or whole euros) that cannot overflow: it runs
// in 64 bits and carries into an exact decimal whenever they would not hold it.
class ExactSum {
 public:
  void add(std::int64_t v) {
    std::int64_t r;
    if (__builtin_add_overflow(part_, v, &r)) {
      carried_ += Decimal(part_);
      part_ = v;
    } else {
      part_ = r;
    }
  }
  Decimal total() const { return carried_ + Decimal(part_); }

 private:
  std::int64_t part_ = 0;
  Decimal carried_;
};

// Two places; to_fixed rounds without the arithmetic's 28-digit limit.
std::string decimal_text(const Decimal& d) { return d.to_fixed(2); }
std::string cents_text(const Decimal& cents) { return decimal_text(cents / Decimal(100)); }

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
// paid); a paid document adds what was due, not what was collected. An
// invoice is due its total less its credit notes (`storni`, cents by
// invoice id); one they cancel whole is neither paid nor unpaid.
struct KindStats {
  std::int64_t emesse = 0, pagate = 0, non_pagate = 0, scadute = 0, stornate = 0;
  ExactSum emesso, incassato, stornato;  // cents
};

KindStats kind_stats(Session& db, const char* tipo, const Selection& sel, Date limite_scaduto,
                     const std::map<std::int64_t, std::int64_t>& storni = {}) {
  // The dashboard's covering index answers this without touching the table
  // (the id is part of every index).
  std::string sql =
      std::string("SELECT totale, importo_incassato, data_documento, id FROM documenti_onorari"
                  " WHERE tipo = ? AND totale IS NOT NULL") +
      (sel.anno ? " AND anno = ?" : "");
  std::vector<platform::sql::Value> args{std::string(tipo)};
  if (sel.anno) args.emplace_back(*sel.anno);
  const std::string limite = platform::util::to_iso(limite_scaduto);
  KindStats s;
  for (const auto& row : db.query_values(sql, args)) {
    const auto t = documenti::stored_cents(row.value(0));
    if (!t) continue;
    const std::int64_t i = documenti::stored_cents(row.value(1)).value_or(0);
    ++s.emesse;
    s.emesso.add(*t);
    std::int64_t dovuto = *t;
    if (auto it = storni.find(row.get<std::int64_t>(3)); it != storni.end() && *t > 0) {
      const std::int64_t stornato = std::clamp<std::int64_t>(it->second, 0, *t);
      s.stornato.add(stornato);
      dovuto -= stornato;
      if (dovuto == 0) {
        ++s.stornate;
        continue;
      }
    }
    if (i >= dovuto) {
      ++s.pagate;
      s.incassato.add(dovuto);
      continue;
    }
    ++s.non_pagate;
    s.incassato.add(i);
    const auto& dd = row.value(2);
    if (!platform::sql::is_null(dd) && platform::sql::value_as_text(dd).substr(0, 10) <= limite) ++s.scadute;
  }
  return s;
}

void set_kind(jinja::Map& m, const char* prefix, const KindStats& s) {
  const std::string p = prefix;
  // A paid document adds its total to both, an unpaid one its collected
  // part: what is issued and not collected is outstanding.
  const Decimal emesso = s.emesso.total(), incassato = s.incassato.total(), stornato = s.stornato.total();
  m.set(p + "totale_emesso", cents_text(emesso));
  m.set(p + "totale_stornato", cents_text(stornato));
  m.set(p + "totale_netto", cents_text(emesso - stornato));
  m.set(p + "totale_incassato", cents_text(incassato));
  m.set(p + "totale_residuo", cents_text(emesso - stornato - incassato));
  m.set(p + "count_stornate", s.stornate);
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

// The average value in dispute of the practices in progress that have one;
// 0 when there are none.
Decimal average_valore_causa(Session& db) {
  ExactSum sum;
  std::int64_t n = 0;
  for (const auto& row : db.query("SELECT valore_causa FROM pratiche WHERE in_corso AND valore_causa IS NOT NULL")) {
    const auto& v = row.value(0);
    if (!std::holds_alternative<std::int64_t>(v)) continue;
    sum.add(std::get<std::int64_t>(v));
    ++n;
  }
  return n ? sum.total() / Decimal(n) : Decimal();
}

// Cents received in the cash book since `dal`.
Decimal incassi_dal(Session& db, Date dal) {
  ExactSum sum;
  for (const auto& row : db.query("SELECT importo FROM movimenti_contabili WHERE tipo = ? AND data_movimento >= ?",
                                  std::string(movimento_tipo::entrata), platform::util::to_iso(dal)))
    if (auto c = documenti::stored_cents(row.value(0))) sum.add(*c);
  return sum.total();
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
  set_kind(m, "fatture_", kind_stats(db, documento_tipo::fattura, sel, limite_scaduto, note_credito::stornato_cents(db)));
  m.set("ultime_fatture", latest(db, documento_tipo::fattura, sel));

  m.set("persone_clienti_totali", db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone WHERE is_cliente"));
  // Any year, whatever the selection; credit notes do not count.
  m.set("clienti_attivi_12m",
        db.scalar<std::int64_t>("SELECT COUNT(DISTINCT persona_id) FROM documenti_onorari"
                                " WHERE tipo IN (?, ?) AND data_documento >= ? AND persona_id IS NOT NULL",
                                std::string(documento_tipo::parcella), std::string(documento_tipo::fattura), dal_12m));

  auto pr = db.query_one("SELECT COUNT(*), COALESCE(SUM(CASE WHEN in_corso THEN 1 ELSE 0 END), 0) FROM pratiche");
  m.set("pratiche_totali", pr->get<std::int64_t>(0));
  m.set("pratiche_in_corso", pr->get<std::int64_t>(1));
  m.set("valore_causa_medio", decimal_text(average_valore_causa(db)));
  m.set("incassi_ultimo_mese", cents_text(incassi_dal(db, limite_scaduto)));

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

void mount_contabilita_dashboard(Routes& r) {
  r.get("/contabilita/dashboard", [](Ctx& c) {
    jinja::Map ctx =
        dashboard_context(c.db, platform::util::local_today(), c.req.query_value("anno").value_or(std::string()));
    return c.page("contabilita_dashboard.html", std::move(ctx));
  });
}

}  // namespace novatrio
