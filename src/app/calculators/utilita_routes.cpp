// The legal calculators: each a page plus the JSON endpoint its form posts to.
#include "app/calculators/module.h"

#include <functional>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/calculators/calcolatori_studio.h"
#include "app/calculators/calcolatori_tempo.h"

namespace novatrio {

namespace web = platform::web;
namespace calc = calcolatori;

namespace {

jinja::Value rate_table(const std::map<int, double>& table) {
  jinja::Map m;
  for (const auto& [year, rate] : table) m.set(std::to_string(year), rate);
  return jinja::Value(std::move(m));
}

// Runs a calculation; its failures become {"error": text}.
web::Response calculate(const std::function<platform::Json()>& fn) {
  try {
    return web::Response::json(fn());
  } catch (const calc::CalcoloError& e) {
    return web::Response::json({{"error", e.what()}}, e.status());
  } catch (const web::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    return web::Response::json({{"error", e.what()}}, 500);
  }
}

std::string text_or(const web::Request& req, const std::string& name, const std::string& fallback) {
  return req.text(name).value_or(fallback);
}

// A calculator's page, with what its form needs.
CtxHandler page(const std::string& name, std::function<void(jinja::Map&)> extra = {}) {
  return [name, extra](Ctx& c) {
    jinja::Map ctx;
    ctx.set("active_page", "utilita");
    if (extra) extra(ctx);
    return c.page(name, std::move(ctx));
  };
}

CtxHandler endpoint(std::function<platform::Json(web::Request&)> fn) {
  return [fn](Ctx& c) { return calculate([&] { return fn(c.req); }); };
}

void mount_utilita(Routes& r) {
  r.get("/utilita", page("utilita_hub.html"));
  r.get("/utilita/", page("utilita_hub.html"));

  r.get("/utilita/interessi", page("utilita_interessi.html", [](jinja::Map& ctx) {
               ctx.set("tassi_bce", rate_table(calc::tassi_bce()));
               ctx.set("interessi_legali", rate_table(calc::interessi_legali()));
             }));
  r.post("/utilita/interessi/calcola",
              {web::form("capitale", web::Kind::Number, web::required),
               web::form("data_inizio", web::Kind::Text, web::required),
               web::form("data_fine", web::Kind::Text, web::required),
               web::form("tipo_interesse", web::Kind::Text, web::required),
               web::form("tasso_personalizzato", web::Kind::Number)},
              endpoint([](web::Request& req) {
                return calc::risposta_interessi(*req.number("capitale"), *req.text("data_inizio"),
                                                *req.text("data_fine"), *req.text("tipo_interesse"),
                                                req.number("tasso_personalizzato"));
              }));

  r.get("/utilita/termini", [](Ctx& c) {
    jinja::Map ctx;
    ctx.set("active_page", "utilita");
    for (const auto& section : c.app.termini_page_sections) section(c.db, c.req, std::nullopt, ctx);
    return c.page("utilita_termini.html", std::move(ctx));
  });
  r.post("/utilita/termini/calcola",
              {web::form("data_notifica", web::Kind::Text, web::required),
               web::form("giorni_termine", web::Kind::Int, web::required),
               web::form("include_feriale", web::Kind::Bool)},
              endpoint([](web::Request& req) {
                return calc::risposta_termine(*req.text("data_notifica"), *req.integer("giorni_termine"),
                                              req.flag("include_feriale").value_or(false));
              }));

  r.get("/utilita/contributo", page("utilita_contributo.html"));
  r.post("/utilita/contributo/calcola",
              {web::form("valore_causa", web::Kind::Number, web::required), web::form("tipo_causa")},
              endpoint([](web::Request& req) {
                return calc::risposta_contributo(*req.number("valore_causa"), text_or(req, "tipo_causa", "civile"));
              }));

  r.get("/utilita/spese-legali", page("utilita_spese_legali.html"));
  r.post("/utilita/spese-legali/calcola",
              {web::form("valore_causa", web::Kind::Number, web::required), web::form("fase"),
               web::form("scaglione")},
              endpoint([](web::Request& req) {
                return calc::risposta_spese_legali(*req.number("valore_causa"), text_or(req, "fase", "studio"),
                                                   text_or(req, "scaglione", "medio"));
              }));

  r.get("/utilita/codice-fiscale", page("utilita_codice_fiscale.html"));
  r.post("/utilita/codice-fiscale/genera",
              {web::form("cognome", web::Kind::Text, web::required), web::form("nome", web::Kind::Text, web::required),
               web::form("sesso", web::Kind::Text, web::required),
               web::form("data_nascita", web::Kind::Text, web::required),
               web::form("comune_nascita", web::Kind::Text, web::required)},
              endpoint([](web::Request& req) {
                return calc::risposta_codice_fiscale(*req.text("cognome"), *req.text("nome"), *req.text("sesso"),
                                                     *req.text("data_nascita"), *req.text("comune_nascita"));
              }));

  r.get("/utilita/fine-pena", page("utilita_fine_pena.html"));
}

}  // namespace

Module calculators_module() {
  auto declare = [](App& app) {
    app.nav_areas.push_back({50, "/utilita", "Utilità", "Interessi, termini, contributo unificato e altri calcoli."});
  };
  return {"utilita", {}, declare, mount_utilita};
}

}  // namespace novatrio
