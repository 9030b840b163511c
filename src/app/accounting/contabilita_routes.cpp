// The accounting pages: the settings of the office; the fee notes mount
// their own routes from here.
#include "app/accounting/module.h"
#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/core/registry.h"
#include "app/accounting/dashboard_routes.h"
#include "app/accounting/fatture_routes.h"
#include "app/accounting/note_credito_routes.h"
#include "app/accounting/parcelle_routes.h"
#include "app/accounting/fee_calc.h"
#include "app/accounting/import_fatture.h"

namespace novatrio {

namespace web = platform::web;

namespace {

std::optional<std::string> text_or_null(const web::Request& req, std::string_view name) {
  std::string v = trim(req.form_value(name).value_or(""));
  if (v.empty()) return std::nullopt;
  return v;
}

// Document texts are kept as empty strings rather than null.
std::string text_or_empty(const web::Request& req, std::string_view name) {
  return trim(req.form_value(name).value_or(""));
}

// The default rates, labelled as the page labels them.
struct PercentField {
  const char* name;
  const char* label;
  std::optional<Decimal> ImpostazioniContabilita::*member;
};
const PercentField kPercents[] = {
    {"rimborso_forfetario_percentuale_default", "Rimborso forfetario (%)",
     &ImpostazioniContabilita::rimborso_forfetario_percentuale_default},
    {"cassa_forense_percentuale_default", "Cassa forense (%)", &ImpostazioniContabilita::cassa_forense_percentuale_default},
    {"iva_percentuale_default", "IVA (%)", &ImpostazioniContabilita::iva_percentuale_default},
    {"ritenuta_acconto_percentuale_default", "Ritenuta d'acconto (%)",
     &ImpostazioniContabilita::ritenuta_acconto_percentuale_default},
};

// Every field of the page onto `s`. Texts, dates and the regime are never
// refused (what cannot be read is stored as null or as the field's
// fallback); a rate that cannot be read or stored is, in `refused`.
void apply_form(ImpostazioniContabilita& s, const web::Request& req, const std::string& pec_intake,
                documenti::FieldErrors& refused) {
  s.intestazione_documenti = text_or_empty(req, "intestazione_documenti");
  for (const auto& p : kPercents)
    s.*p.member = documenti::read_field(req, p.name, p.label, Colonna::percentuale, refused);
  s.piede_pagina_parcella = text_or_empty(req, "piede_pagina_parcella");
  s.piede_pagina_fattura = text_or_empty(req, "piede_pagina_fattura");
  s.piede_pagina_nota_credito = text_or_empty(req, "piede_pagina_nota_credito");
  s.regime_fiscale =
      to_text(regime_from_text(req.form_value("regime_fiscale").value_or("")).value_or(RegimeFiscale::ordinario));
  // Off unless one of the two ways is chosen: the figures stay as they were.
  const std::string bollo = req.form_value("bollo_modalita").value_or(bollo_modalita::no);
  s.bollo_modalita = bollo_modalita::valid(bollo) ? bollo : bollo_modalita::no;

  struct Text {
    const char* name;
    std::optional<std::string> ImpostazioniContabilita::*member;
  };
  static const Text kTexts[] = {
      {"denominazione", &ImpostazioniContabilita::denominazione},
      {"cognome", &ImpostazioniContabilita::cognome},
      {"nome", &ImpostazioniContabilita::nome},
      {"indirizzo", &ImpostazioniContabilita::indirizzo},
      {"cap", &ImpostazioniContabilita::cap},
      {"citta", &ImpostazioniContabilita::citta},
      // Stored as typed; the e-invoice upper-cases it.
      {"provincia", &ImpostazioniContabilita::provincia},
      {"codice_fiscale", &ImpostazioniContabilita::codice_fiscale},
      {"partita_iva", &ImpostazioniContabilita::partita_iva},
      {"iban", &ImpostazioniContabilita::iban},
      {"fe_codice_sdi", &ImpostazioniContabilita::fe_codice_sdi},
      {"fe_cig", &ImpostazioniContabilita::fe_cig},
      {"fe_cup", &ImpostazioniContabilita::fe_cup},
      {"fe_cuu", &ImpostazioniContabilita::fe_cuu},
      {"telefono", &ImpostazioniContabilita::telefono},
      {"email", &ImpostazioniContabilita::email},
      {"pec", &ImpostazioniContabilita::pec},
      {"codice_ateco", &ImpostazioniContabilita::codice_ateco},
      {"albo_numero_iscrizione", &ImpostazioniContabilita::albo_numero_iscrizione},
  };
  for (const auto& t : kTexts) s.*t.member = text_or_null(req, t.name);

  // Only the exact value a plain checkbox posts counts.
  s.fe_split_payment = req.form_value("fe_split_payment") == std::optional<std::string>("on");

  std::string nazione = ascii_upper(trim(req.form_value("nazione").value_or("")));
  s.nazione = nazione.empty() ? std::string("IT") : nazione;
  std::string albo_provincia = ascii_upper(trim(req.form_value("albo_provincia").value_or("")));
  s.albo_provincia = albo_provincia.empty() ? std::nullopt : std::optional<std::string>(albo_provincia);
  s.albo_data_iscrizione = platform::util::parse_iso_date(req.form_value("albo_data_iscrizione").value_or(""));
  std::string pec_sdi = trim(req.form_value("pec_destinataria_sdi").value_or(""));
  s.pec_destinataria_sdi = pec_sdi.empty() ? pec_intake : pec_sdi;
}

// The four default rates as their fields show them: "15,00", or what was
// typed when the page comes back refused.
jinja::Value rate_fields(const ImpostazioniContabilita& s, const web::Request* typed) {
  jinja::Map m;
  for (const auto& p : kPercents)
    m.set(p.name, typed ? typed->form_value(p.name).value_or("") : documenti::input_text(s.*p.member));
  return jinja::Value(std::move(m));
}

web::Response settings_page(Ctx& c, const ImpostazioniContabilita& s, bool saved,
                            const documenti::FieldErrors& refused = {}) {
  jinja::List errors;
  for (const auto& m : refused.messages()) errors.emplace_back(m);
  return c.page("contabilita_impostazioni.html",
                {{"settings", record_value(contabilita_impostazioni_table(), s)},
                 {"campi", rate_fields(s, refused.empty() ? nullptr : &c.req)},
                 {"saved", saved},
                 {"errors", jinja::Value(std::move(errors))},
                 {"field_errors", refused.by_field()}},
                refused.empty() ? 200 : 400);
}

web::Response save_settings(Ctx& c) {
  ImpostazioniContabilita s = get_or_create_impostazioni(c.app, c.db);
  documenti::FieldErrors refused;
  apply_form(s, c.req, c.app.settings.pec_destinataria_sdi, refused);
  // Nothing is stored; the page comes back as typed.
  if (!refused.empty()) return settings_page(c, s, false, refused);
  touch(s.updated_at);
  contabilita_impostazioni_table().update(c.db, s);
  c.db.commit();
  auto stored = contabilita_impostazioni_table().get(c.db, s.id);
  return settings_page(c, stored ? *stored : s, true);
}

void mount_contabilita(Routes& r) {
  r.get("/contabilita/impostazioni",
        [](Ctx& c) { return settings_page(c, get_or_create_impostazioni(c.app, c.db), false); });
  r.post("/contabilita/impostazioni", save_settings);

  // The area's own address leads to its overview.
  r.get("/contabilita", [](Ctx&) { return web::Response::redirect("/contabilita/dashboard", 303); });
  r.get("/contabilita/", [](Ctx&) { return web::Response::redirect("/contabilita/dashboard", 303); });

  mount_contabilita_parcelle(r);
  mount_contabilita_fatture(r);
  mount_contabilita_note_credito(r);
  mount_contabilita_dashboard(r);
}

void declare_accounting(App& app) {
  app.home_flags.emplace_back("contabilita_ok", [](platform::sql::Session& db) { return contabilita_ok(db); });
  app.nav_areas.push_back({30,
                           "/contabilita",
                           "Contabilità",
                           "Parcelle, fatture e incassi.",
                           false,
                           {{1, "/contabilita/dashboard", "Cruscotto"},
                            {2, "/contabilita/parcelle", "Parcelle"},
                            {3, "/contabilita/fatture", "Fatture"},
                            {4, "/contabilita/note_credito", "Note di credito"}}});
  app.nav_settings.push_back({40, "/contabilita/impostazioni", "Contabilità"});
  // A stored practice's and person's fee notes, invoices and credit notes,
  // the invoices' total also net of the credit notes.
  auto documents = [](platform::sql::Session& db, documenti::Owner owner, std::int64_t id, jinja::Map& ctx) {
    auto parcelle = documenti::documenti_of(db, documento_tipo::parcella, owner, id);
    auto fatture = documenti::documenti_of(db, documento_tipo::fattura, owner, id);
    auto note = documenti::documenti_of(db, documento_tipo::nota_credito, owner, id);
    ctx.set("parcelle", parcelle.documenti);
    ctx.set("fatture", fatture.documenti);
    ctx.set("note_credito", note.documenti);
    ctx.set("totale_parcelle", parcelle.totale.to_fixed(2));
    ctx.set("totale_fatture", fatture.totale.to_fixed(2));
    ctx.set("totale_note_credito", note.totale.to_fixed(2));
    ctx.set("totale_fatture_netto", (fatture.totale - note.totale).to_fixed(2));
  };
  app.pratica_page_sections.push_back([documents](platform::sql::Session& db, const web::Request&,
                                                  std::optional<std::int64_t> prid, jinja::Map& ctx) {
    if (prid) documents(db, documenti::Owner::pratica, *prid, ctx);
  });
  app.persona_page_sections.push_back([documents](platform::sql::Session& db, const web::Request&,
                                                  std::optional<std::int64_t> pid, jinja::Map& ctx) {
    if (pid) documents(db, documenti::Owner::persona, *pid, ctx);
  });
}

void upgrade_accounting(Database& db, const std::filesystem::path&) {
  keep_ids_unique(db, {{documenti_onorari_table(), nullptr, {}}});
  // Only the tables whose new columns need nothing but their default.
  add_declared_columns(db, {contabilita_impostazioni_table(), documenti_onorari_table()});
  // Documents stored before their regime was kept: a VAT or withholding
  // amount (0.00 included) is only ever computed in the ordinary regime;
  // without either, the figures cannot tell, and the settings' regime at
  // this upgrade is the one they were most likely made under.
  auto s = db.session();
  s.begin_write();
  s.exec(
      "UPDATE documenti_onorari SET regime_fiscale = CASE WHEN iva IS NOT NULL OR ritenuta IS NOT NULL THEN "
      "'ordinario' ELSE COALESCE((SELECT regime_fiscale FROM contabilita_impostazioni WHERE regime_fiscale IN "
      "('ordinario', 'forfettario') ORDER BY id LIMIT 1), 'ordinario') END WHERE regime_fiscale IS NULL");
  s.commit();
}

}  // namespace

Module accounting_module() {
  return {"contabilita",
          {documenti_onorari_table(), documenti_onorari_voci_table(), movimenti_contabili_table(),
           contabilita_impostazioni_table()},
          declare_accounting,
          [](Routes& r) {
            mount_contabilita(r);
            mount_import_fatture(r);
          },
          upgrade_accounting};
}

}  // namespace novatrio
