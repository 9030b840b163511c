#pragma once
// What a filled-in template is filled with: the records a generation post
// chooses (directly or through the practice) and the context built from them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/models.h"
#include "app/registry/models_registry.h"
#include "app/core/render.h"
#include "platform/office/office.h"
#include "platform/sql/db.h"
#include "platform/util/time.h"

namespace novatrio::formulario {

// The fields of the generation form as posted (empty counts as not sent),
// and the practice of the query string.
struct GenerationChoice {
  std::optional<std::string> avvocato_id, cliente_id, controparte_id, terzo_id, pratica_id;
  std::optional<std::string> pratica_id_query;
};

struct GenerationRecords {
  std::optional<Pratica> pratica;
  std::optional<Utente> avvocato;
  std::optional<Persona> cliente, controparte, terzo;
  // From the practice only, whoever the form chose as client or counterparty.
  std::optional<Persona> cliente_avvocato, cliente_consulente, controparte_avvocato, controparte_consulente;
  std::optional<Persona> giudice, ctu;
};

// The lookup rules of generation: a practice from the form or else the
// query; the lawyer by id (any user) or else the practice's responsible;
// client and counterparty by id or else the practice's first link whose
// person exists; the third person by id only; the professionals, judge and
// court expert from the practice's first links. An identifier that is not a
// whole number, or names nothing, leaves its group empty.
GenerationRecords find_generation_records(platform::sql::Session& db, const GenerationChoice& choice);

// One group's keys in their order, each with its text.
using Group = std::vector<std::pair<std::string, std::string>>;
Group persona_group(const Persona* p);  // the 21 keys of a person group
Group avvocato_group(const Utente* u);  // the 18 keys of the lawyer group
Group pratica_group(const Pratica* p);

// The nine person groups in their order.
inline constexpr const char* kPersonGroups[] = {"cliente", "controparte", "terzo", "cliente_avvocato",
                                                "cliente_consulente", "controparte_avvocato",
                                                "controparte_consulente", "giudice", "ctu"};

// The DOCX context: oggi_it, oggi_iso, anno_corrente (a number) and every
// group, from the request's local time.
jinja::Map fill_context(const GenerationRecords& r, const platform::util::DateTime& local_now);

// The ODT placeholders: the three dates (the year as digits) and each key of
// avvocato, cliente, controparte and terzo as "{{ group.key }}".
platform::office::Replacements odt_replacements(const GenerationRecords& r, const platform::util::DateTime& local_now);

enum class Format;

// The template filled with the records: a DOCX rendered by the template
// engine (its caps on), an ODT by placeholder replacement. Throws
// FillError, worded for the 500 answer, for a template that cannot be
// filled or a file that is not of its format.
std::string fill_document(Format format, std::string_view template_bytes, const GenerationRecords& r,
                          const platform::util::DateTime& local_now);

// The choices of the generation form: every person by denominazione,
// cognome, nome (nulls last); the active users by cognome, nome (nulls
// last); every practice by numero.
std::vector<Persona> form_persone(platform::sql::Session& db);
std::vector<Utente> form_avvocati(platform::sql::Session& db);
std::vector<Pratica> form_pratiche(platform::sql::Session& db);

}  // namespace novatrio::formulario
