#include "app/templates/formulario_context.h"

#include <cstdio>

#include "app/templates/formulario.h"
#include "app/templates/formulario_errors.h"
#include "app/core/registry.h"
#include "platform/sql/dialect.h"
#include "platform/web/router.h"

namespace novatrio::formulario {

namespace {

using platform::sql::Session;

std::optional<std::int64_t> id_of(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return std::nullopt;
  return platform::web::parse_int(*raw);
}

bool given(const std::optional<std::string>& raw) { return raw && !raw->empty(); }

std::optional<Persona> persona_by_id(Session& db, const std::optional<std::string>& raw) {
  auto id = id_of(raw);
  if (!id) return std::nullopt;
  return persone_table().get(db, *id);
}

std::optional<Persona> persona_of_row(Session& db, const std::optional<platform::sql::Row>& row) {
  if (!row) return std::nullopt;
  return persone_table().get(db, row->get<std::int64_t>(0));
}

// The person of the practice's oldest client or counterparty link that
// still has one. Table names are constants of this file, never input.
std::optional<Persona> first_party(Session& db, const char* links, std::int64_t pratica_id) {
  return persona_of_row(db, db.query_one(std::string("SELECT p.id FROM ") + links +
                                             " l JOIN persone p ON p.id = l.persona_id"
                                             " WHERE l.pratica_id = ? ORDER BY l.id LIMIT 1",
                                         pratica_id));
}

// The person of the practice's first judge or court-expert link.
std::optional<Persona> first_link_person(Session& db, const char* links, std::int64_t pratica_id) {
  return persona_of_row(
      db, db.query_one(std::string("SELECT persona_id FROM ") + links + " WHERE pratica_id = ? ORDER BY id LIMIT 1",
                       pratica_id));
}

struct ProfTables {
  const char* links;  // pratica_clienti / pratica_controparti
  const char* profs;  // their professionals
  const char* key;    // the professionals' reference to the link
};
constexpr ProfTables kClientProfs{"pratica_clienti", "pratica_clienti_prof", "pratica_cliente_id"};
constexpr ProfTables kCounterProfs{"pratica_controparti", "pratica_controparti_prof", "pratica_controparte_id"};

// The first professional in `ruolo` of the practice's first link of a side.
std::optional<Persona> first_professional(Session& db, const ProfTables& t, std::int64_t pratica_id,
                                          const char* ruolo) {
  auto link = db.query_one(std::string("SELECT id FROM ") + t.links + " WHERE pratica_id = ? ORDER BY id LIMIT 1",
                           pratica_id);
  if (!link) return std::nullopt;
  return persona_of_row(db, db.query_one(std::string("SELECT p.id FROM ") + t.profs + " x JOIN persone p ON p.id = "
                                             "x.professionista_id WHERE x." + t.key +
                                             " = ? AND x.ruolo = ? ORDER BY x.id LIMIT 1",
                                         link->get<std::int64_t>(0), std::string(ruolo)));
}

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

std::string number(const std::optional<std::int64_t>& v) { return v && *v != 0 ? std::to_string(*v) : ""; }

std::string nome_completo(const std::string& denominazione, const std::string& cognome, const std::string& nome) {
  if (!denominazione.empty()) return denominazione;
  return trim(cognome + " " + nome);
}

std::string indirizzo_completo(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

jinja::Value group_value(const Group& g) {
  jinja::Map m;
  for (const auto& [k, v] : g) m.set(k, v);
  return jinja::Value(std::move(m));
}

const Persona* ptr(const std::optional<Persona>& p) { return p ? &*p : nullptr; }

}  // namespace

GenerationRecords find_generation_records(Session& db, const GenerationChoice& c) {
  GenerationRecords r;
  auto pratica_raw = given(c.pratica_id) ? c.pratica_id : c.pratica_id_query;
  if (auto id = id_of(pratica_raw)) r.pratica = pratiche_table().get(db, *id);

  if (given(c.avvocato_id)) {
    if (auto id = id_of(c.avvocato_id)) r.avvocato = utenti_table().get(db, *id);
  } else if (r.pratica && r.pratica->responsabile_id) {
    r.avvocato = utenti_table().get(db, *r.pratica->responsabile_id);
  }

  if (given(c.cliente_id)) r.cliente = persona_by_id(db, c.cliente_id);
  else if (r.pratica) r.cliente = first_party(db, "pratica_clienti", r.pratica->id);
  if (given(c.controparte_id)) r.controparte = persona_by_id(db, c.controparte_id);
  else if (r.pratica) r.controparte = first_party(db, "pratica_controparti", r.pratica->id);
  r.terzo = persona_by_id(db, c.terzo_id);

  if (r.pratica) {
    std::int64_t id = r.pratica->id;
    r.cliente_avvocato = first_professional(db, kClientProfs, id, "avvocato");
    r.cliente_consulente = first_professional(db, kClientProfs, id, "consulente");
    r.controparte_avvocato = first_professional(db, kCounterProfs, id, "avvocato");
    r.controparte_consulente = first_professional(db, kCounterProfs, id, "consulente");
    r.giudice = first_link_person(db, "pratica_giudici", id);
    r.ctu = first_link_person(db, "pratica_ctu", id);
  }
  return r;
}

Group persona_group(const Persona* p) {
  static const Persona none{};
  const Persona& x = p ? *p : none;
  std::string den = text(x.denominazione);
  Group g{{"denominazione", den},
          {"cognome", text(x.cognome)},
          {"nome", text(x.nome)},
          {"indirizzo", text(x.indirizzo)},
          {"cap", text(x.cap)},
          {"citta", text(x.citta)},
          {"provincia", text(x.provincia)},
          {"email", text(x.email)},
          {"pec", text(x.pec)},
          {"cf", text(x.cf)},
          {"piva", text(x.piva)},
          {"iban", text(x.iban)},
          {"telefono_fisso", text(x.telefono_fisso)},
          {"telefono_cellulare", text(x.telefono_cellulare)},
          {"fatt_sdi", text(x.fatt_sdi)},
          {"fatt_cig", text(x.fatt_cig)},
          {"fatt_cup", text(x.fatt_cup)},
          {"fatt_cuu", text(x.fatt_cuu)},
          {"note", text(x.note)}};
  g.emplace_back("nome_completo", nome_completo(den, text(x.cognome), text(x.nome)));
  g.emplace_back("indirizzo_completo",
                 indirizzo_completo({text(x.indirizzo), text(x.cap), text(x.citta), text(x.provincia)}));
  return g;
}

Group avvocato_group(const Utente* u) {
  static const Utente none{};
  const Utente& x = u ? *u : none;
  std::string albo_data = x.albo_data_iscrizione ? platform::util::format_it(*x.albo_data_iscrizione) : "";
  Group g{{"nome", text(x.nome)},
          {"cognome", text(x.cognome)},
          {"denominazione", text(x.denominazione)},
          {"email", text(x.email)},
          {"pec", text(x.pec)},
          {"indirizzo", text(x.indirizzo)},
          {"cap", text(x.cap)},
          {"citta", text(x.citta)},
          {"provincia", text(x.provincia)},
          {"albo_numero", text(x.albo_numero)},
          {"albo_provincia", text(x.albo_provincia)},
          {"telefono_fisso", text(x.telefono)},
          {"telefono_cellulare", text(x.telefono_mobile)},
          {"cf", text(x.codice_fiscale)},
          {"piva", text(x.partita_iva)},
          {"albo_data_iscrizione", albo_data}};
  g.emplace_back("nome_completo", nome_completo(text(x.denominazione), text(x.cognome), text(x.nome)));
  g.emplace_back("indirizzo_completo",
                 indirizzo_completo({text(x.indirizzo), text(x.cap), text(x.citta), text(x.provincia)}));
  return g;
}

Group pratica_group(const Pratica* p) {
  if (!p) {
    Group g;
    for (const char* k : {"numero", "in_corso", "curia", "valore_causa", "rg_numero", "rg_anno", "rg_completo"})
      g.emplace_back(k, "");
    return g;
  }
  std::string valore;
  if (p->valore_causa && *p->valore_causa != 0) valore = std::to_string(*p->valore_causa) + ".00";
  std::string rg_numero = number(p->rg_numero), rg_anno = number(p->rg_anno);
  return {{"numero", p->numero != 0 ? std::to_string(p->numero) : ""},
          {"in_corso", p->in_corso ? "Sì" : "No"},
          {"curia", text(p->curia)},
          {"valore_causa", valore},
          {"rg_numero", rg_numero},
          {"rg_anno", rg_anno},
          {"rg_completo", !rg_numero.empty() && !rg_anno.empty() ? rg_numero + "/" + rg_anno : ""}};
}

jinja::Map fill_context(const GenerationRecords& r, const platform::util::DateTime& now) {
  platform::util::Date today = now.date();
  jinja::Map ctx{{"oggi_it", platform::util::format_it(today)},
                 {"oggi_iso", platform::util::to_iso(today)},
                 {"anno_corrente", static_cast<std::int64_t>(today.year())}};
  ctx.set("avvocato", group_value(avvocato_group(r.avvocato ? &*r.avvocato : nullptr)));
  const std::optional<Persona>* people[] = {&r.cliente,           &r.controparte,           &r.terzo,
                                            &r.cliente_avvocato,  &r.cliente_consulente,    &r.controparte_avvocato,
                                            &r.controparte_consulente, &r.giudice,          &r.ctu};
  for (std::size_t i = 0; i < std::size(kPersonGroups); ++i)
    ctx.set(kPersonGroups[i], group_value(persona_group(ptr(*people[i]))));
  ctx.set("pratica", group_value(pratica_group(r.pratica ? &*r.pratica : nullptr)));
  return ctx;
}

platform::office::Replacements odt_replacements(const GenerationRecords& r, const platform::util::DateTime& now) {
  platform::util::Date today = now.date();
  platform::office::Replacements out{{"{{ oggi_it }}", platform::util::format_it(today)},
                                     {"{{ oggi_iso }}", platform::util::to_iso(today)},
                                     {"{{ anno_corrente }}", std::to_string(today.year())}};
  auto add = [&](const char* group, const Group& g) {
    for (const auto& [k, v] : g) out.emplace_back(std::string("{{ ") + group + "." + k + " }}", v);
  };
  add("avvocato", avvocato_group(r.avvocato ? &*r.avvocato : nullptr));
  add("cliente", persona_group(ptr(r.cliente)));
  add("controparte", persona_group(ptr(r.controparte)));
  add("terzo", persona_group(ptr(r.terzo)));
  return out;
}

std::string fill_document(Format format, std::string_view template_bytes, const GenerationRecords& r,
                          const platform::util::DateTime& local_now) {
  // One environment for every document: compiled parts are not cached, and
  // the default caps bound each render.
  static const jinja::Environment env;
  try {
    if (format == Format::odt) return platform::office::fill_odt(template_bytes, odt_replacements(r, local_now));
    return platform::office::render_docx(template_bytes, env, jinja::Value(fill_context(r, local_now)));
  } catch (const platform::office::TemplateError& e) {
    throw worded(e);
  } catch (const platform::office::PackageError& e) {
    throw worded(e);
  }
}

std::vector<Persona> form_persone(Session& db) {
  return persone_table().select(db,
                                "ORDER BY denominazione IS NULL, denominazione, cognome IS NULL, cognome, "
                                "nome IS NULL, nome, id");
}

std::vector<Utente> form_avvocati(Session& db) {
  return utenti_table().select(db, "WHERE " + platform::sql::is_true("is_active") +
                                       " ORDER BY cognome IS NULL, cognome, nome IS NULL, nome, id");
}

std::vector<Pratica> form_pratiche(Session& db) { return pratiche_table().select(db, "ORDER BY numero, id"); }

}  // namespace novatrio::formulario
