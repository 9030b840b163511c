#pragma once
// The free-text searches over people: the people list, the practice list's
// client and counterparty filters, the person picker; and the one bound
// every search box's text passes through (the fee-document lists too).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/registry/models_registry.h"
#include "platform/sql/db.h"
#include "platform/sql/text_index.h"
#include "platform/web/json.h"

namespace novatrio {

// Longer search texts are cut to this many characters: no stored value a
// person searches for is that long, and it bounds the cost of a search
// whatever is typed (or pasted, or sent by a script).
inline constexpr std::size_t kMaxSearchChars = 100;

// The people a text too short for trigrams is looked for among (the
// newest), besides those whose names begin with it.
inline constexpr std::size_t kShortTextRows = 20'000;

// The search text of a parameter: empty when absent, otherwise as sent (not
// trimmed), cut to kMaxSearchChars characters at a character boundary.
std::string search_text(const std::optional<std::string>& raw);

// The people list: people with `q` (cut by search_text) as a literal,
// A-to-Z case-insensitive substring of any of the twenty searched columns,
// or everybody for an empty `q`; `ruolo` cliente/controparte and
// `qualifica` avvocato/consulente narrow further. Newest first. A text
// too short for trigrams (under three characters) is looked for only among
// the newest kShortTextRows people, and among those whose surname, name or
// company name begins with it (persone_prefix_index), here and in the two
// searches below: no search examines the whole register.
struct PeoplePage {
  std::vector<Persona> rows;  // from `offset`, at most `limit`
  std::size_t total = 0;      // every match
};
PeoplePage search_persone(platform::sql::Session& db, const std::string& q, const std::string& ruolo,
                          const std::string& qualifica, std::size_t offset = 0,
                          std::size_t limit = static_cast<std::size_t>(-1));

// The practice list's client (link_table "pratica_clienti") or counterparty
// ("pratica_controparti") filter on practices aliased `pr`: appends
// " AND <condition>" to `where` and its values to `args`. The text is
// trimmed and matched literally in cognome, nome or denominazione.
void add_party_filter(std::string& where, std::vector<platform::sql::Value>& args, const char* link_table,
                      const std::string& text);

// " AND id IN (...)" for a WHERE over `persone` that matches `text` as an
// ASCII-caseless LIKE pattern in cognome, nome or denominazione: the people
// an index lets it look among (the trigrams' candidates; for a short text
// the same bounded set as the searches above). Empty when the text holds
// LIKE wildcards, which no index serves.
std::string narrow_people_names(const std::string& text, std::vector<platform::sql::Value>& args);

// The person picker: every word of `q` (up to five) in a name or the tax
// code; at most 20 people as [{id, label, citta, cf}] by name.
platform::Json search_people_picker(platform::sql::Session& db, const std::string& q);

// The trigram side table that narrows the people searches.
const platform::sql::TrigramIndex& persone_search_index();
// The names' indexes through which a text too short for trigrams finds
// every person whose surname, name or company name begins with it, A to Z
// case-insensitively (a name that begins with an accented letter is found
// among the newest only).
const platform::sql::PrefixIndex& persone_prefix_index();

}  // namespace novatrio
