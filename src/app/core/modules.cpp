// The module list: what each part of the office system brings.
#include "app/api/rest_module.h"
#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/chat/api.h"
#include "app/chat/chat.h"
#include "app/chat/startup.h"
#include "app/calendar/calendar.h"
#include "app/accounting/contabilita.h"
#include "app/templates/formulario.h"
#include "app/templates/formulario_uploads.h"
#include "app/core/handler.h"
#include "app/chat/models_chat.h"
#include "app/accounting/models_contabilita.h"
#include "app/mail/models_email.h"
#include "app/calendar/models_eventi.h"
#include "app/einvoice/models_fatturapa.h"
#include "app/core/module.h"
#include "app/registry/import_routes.h"
#include "app/mail/email_service.h"

namespace novatrio {

void mount_home(Routes& r);
void declare_network(App& app);
void mount_network(Routes& r);
void mount_formulario(Routes& r);  // document templates
void declare_backup(App& app);  // backup/backup_routes.cpp
void mount_backup(Routes& r);

namespace {

void declare_core(App& app) {
  app.nav_areas.push_back({80, "/log", "Log", "Registro delle operazioni."});
}

void declare_registry(App& app) {
  app.nav_areas.push_back({10, "/persone", "Persone", "Clienti, controparti e altri soggetti."});
  app.nav_areas.push_back({20, "/pratiche", "Pratiche", "Fascicoli, parti, scadenze e documenti."});
}

void declare_users(App& app) { app.nav_settings.push_back({90, "/utenti", "Utenti", "", true}); }

void declare_mail(App& app) {
  App* self = &app;
  app.home_flags.emplace_back("email_ok", [self](platform::sql::Session& db) { return email_service::email_ok(*self, db); });
  app.home_flags.emplace_back("pec_ok", [](platform::sql::Session& db) { return email_service::pec_ok(db); });
  app.nav_settings.push_back({20, "/email/config", "E-mail"});
  app.nav_settings.push_back({30, "/pec/config", "PEC"});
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
                            {3, "/contabilita/fatture", "Fatture"}}});
  app.nav_settings.push_back({40, "/contabilita/impostazioni", "Contabilità"});
}

void declare_formulario(App& app) {
  app.nav_areas.push_back({60, "/formulario", "Formulario", "Modelli di atti e documenti."});
  // One-off uploads are never read again once their document is sent.
  const config::AppSettings* settings = &app.settings;
  app.startup_tasks.push_back({"Pulizia dei modelli caricati una tantum", [settings] {
                                 formulario::remove_old_oneoffs(formulario::oneoff_path(*settings));
                               }});
}

void declare_calendar(App& app) {
  app.nav_areas.push_back({70, "/calendar", "Calendario", "Udienze, appuntamenti e scadenze."});
}

void declare_calculators(App& app) {
  app.nav_areas.push_back({50, "/utilita", "Utilità", "Interessi, termini, contributo unificato e altri calcoli."});
}

void declare_chat_area(App& app) {
  chat::declare_chat(app);
  chat::declare_temp_upload_sweep(app);
  app.nav_areas.push_back({40, "/chat", "Chat", "Messaggi tra i colleghi dello studio."});
}

// The chat page, its JSON routes, then the live connection.
void mount_chat_area(Routes& r) {
  chat::mount_chat_page(r);
  chat::mount_channel_routes(r);
  chat::mount_channel_admin_routes(r);
  chat::mount_message_routes(r);
  chat::mount_file_routes(r);
  chat::mount_chat(r);
}

}  // namespace

const std::vector<Module>& modules() {
  static const std::vector<Module> list = {
      {"core", {utenti_table(), log_operazioni_table()}, declare_core, mount_home},
      // The application's own routes, after the home page's: the automatic
      // backup at start-up, /tools/* and the Backup page.
      {"backup", {}, declare_backup, mount_backup},
      {"persone",
       {persone_table(), persone_documenti_table()},
       declare_registry,
       [](Routes& r) { mount_persone(r); }},
      {"pratiche",
       {pratiche_table(), pratica_clienti_table(), pratica_controparti_table(), pratica_clienti_prof_table(),
        pratica_controparti_prof_table(), pratica_giudici_table(), pratica_ctu_table()},
       nullptr,
       [](Routes& r) { mount_pratiche(r); }},
      {"utenti", {accessi_utenti_table()}, declare_users, [](Routes& r) { mount_utenti(r); mount_password(r); }},
      {"email", {email_settings_table()}, declare_mail, [](Routes& r) { mount_email(r); }},
      {"log", {}, nullptr, [](Routes& r) { mount_logs(r); }},
      {"calendar", {pratica_eventi_table()}, declare_calendar, [](Routes& r) { mount_calendar(r); }},
      {"contabilita",
       {documenti_onorari_table(), documenti_onorari_voci_table(), movimenti_contabili_table(),
        contabilita_impostazioni_table(), fatturapa_progressivo_table()},
       declare_accounting,
       [](Routes& r) {
         mount_contabilita(r);
         import_routes::mount_fatture(r);
       }},
      {"formulario",
       {formulario::template_uploads_table()},
       declare_formulario,
       [](Routes& r) { mount_formulario(r); }},
      {"utilita", {}, declare_calculators, [](Routes& r) { mount_utilita(r); }},
      {"chat", chat_tables(), declare_chat_area, mount_chat_area},
      // REST resources under /api/v1, then sign-in under /api/auth.
      {"api", {}, api::declare_rest, api::mount_rest},
      {"network", {}, declare_network, mount_network},
  };
  return list;
}

}  // namespace novatrio
