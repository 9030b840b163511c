#include "app/registry/search.h"

#include <algorithm>
#include <cstdint>

#include "app/core/database.h"
#include "app/core/registry.h"
#include "platform/sql/dialect.h"
#include "app/registry/persone.h"
#include "platform/sql/text_index.h"
#include "platform/util/fold.h"

namespace novatrio {

namespace sql = platform::sql;
using platform::Json;

namespace {

// " AND <id> IN (people whose folded `columns` contain the folded text)":
// the side table holds every searched column folded, so the LIKEs run on
// it. A text long enough for trigrams has them narrow the rows first; a
// shorter one is looked for among the newest kShortTextRows people only,
// and also finds, through their indexes, the people whose names begin with
// it, however many and however old. Appends the bound values to args.
std::string matching_people(const std::string& id_column, const std::string& text,
                            const std::vector<std::string>& columns, std::vector<sql::Value>& args) {
  const auto& index = persone_search_index();
  const std::string folded = platform::util::fold_for_search(text);
  std::string sub;
  auto match = sql::trigram_match(folded, columns);
  if (match) {
    sub = sql::trigram_keys(index) + " WHERE " + sql::trigram_condition(index) + " AND ";
    args.emplace_back(*match);
  } else {
    sub = sql::trigram_recent_keys(index, kShortTextRows) + " AND ";
  }
  auto contained = [&] {
    std::string out = "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out += std::string(i ? " OR " : "") + sql::like_caseless(columns[i], true);
      args.emplace_back(contains_pattern(folded));
    }
    return out + ")";
  };
  sub += contained();
  // People just imported whom the side table does not hold yet.
  sub += " UNION SELECT id FROM (" + sql::trigram_pending_rows(index) + ") WHERE ";
  sub += contained();
  // The start of a name contains the text: only a NUL, which the index's
  // bounds leave out, would make it say more.
  if (!match && !folded.empty() && folded.find('\0') == std::string::npos)
    sub += " UNION SELECT id FROM persone WHERE " +
           sql::prefix_condition(persone_prefix_index(), folded, args, columns);
  return " AND " + id_column + " IN (" + sub + ")";
}

}  // namespace

std::string search_text(const std::optional<std::string>& raw) {
  if (!raw) return {};
  const std::string& s = *raw;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars++ == kMaxSearchChars) return s.substr(0, i);
  }
  return s;
}

PeoplePage search_persone(sql::Session& db, const std::string& raw_q, const std::string& ruolo,
                          const std::string& qualifica, std::size_t offset, std::size_t limit) {
  const std::string q = search_text(raw_q);
  std::string where = "WHERE 1 = 1";
  if (ruolo == "cliente") where += " AND " + sql::is_true("is_cliente");
  else if (ruolo == "controparte") where += " AND " + sql::is_true("is_controparte");
  if (qualifica == "avvocato") where += " AND " + sql::is_true("is_avvocato");
  else if (qualifica == "consulente") where += " AND " + sql::is_true("is_consulente");
  std::vector<sql::Value> args;
  if (!q.empty()) where += matching_people("id", q, persone_search_index().columns, args);
  PeoplePage page;
  page.total = static_cast<std::size_t>(
      db.query_values("SELECT COUNT(*) FROM persone " + where, args).front().get<std::int64_t>(0));
  args.emplace_back(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  args.emplace_back(static_cast<std::int64_t>(std::min<std::size_t>(offset, INT64_MAX)));
  for (const auto& r : db.query_values("SELECT " + persone_table().select_list() + " FROM persone " + where +
                                           " ORDER BY id DESC LIMIT ? OFFSET ?",
                                       args))
    page.rows.push_back(persone_table().from_row(r));
  return page;
}

void add_party_filter(std::string& where, std::vector<sql::Value>& args, const char* link_table,
                      const std::string& raw_text) {
  // Nested rather than joined, so that SQLite finds the people once and
  // reaches the links through their persona_id index.
  static const std::vector<std::string> kNameColumns = {"cognome", "nome", "denominazione"};
  const std::string text = search_text(trim(raw_text));
  where += std::string(" AND pr.id IN (SELECT l.pratica_id FROM ") + link_table + " l WHERE 1 = 1" +
           matching_people("l.persona_id", text, kNameColumns, args) + ")";
}

std::string narrow_people_names(const std::string& text, std::vector<sql::Value>& args) {
  static const std::vector<std::string> kNameColumns = {"cognome", "nome", "denominazione"};
  if (text.empty() || text.find_first_of("%_") != std::string::npos) return {};
  const std::string folded = platform::util::fold_for_search(text);
  if (auto match = sql::trigram_match(folded, kNameColumns)) {
    args.emplace_back(*match);
    return " AND " + sql::trigram_narrow(persone_search_index());
  }
  return " AND " + sql::short_text_narrow(persone_search_index(), kShortTextRows, persone_prefix_index(), folded,
                                          args, kNameColumns);
}

Json search_people_picker(sql::Session& db, const std::string& raw_q) {
  // Names, and the tax code or VAT number that tell namesakes apart.
  static const std::vector<std::string> kPickerColumns = {"cognome", "nome", "denominazione", "cf", "piva"};
  const std::string q = search_text(trim(raw_q));
  std::string where = "WHERE 1 = 1";
  std::vector<sql::Value> args;
  std::size_t words = 0;
  for (std::size_t i = 0; i < q.size() && words < 5;) {
    std::size_t j = q.find(' ', i);
    if (j == std::string::npos) j = q.size();
    if (j > i) {
      where += matching_people("id", q.substr(i, j - i), kPickerColumns, args);
      ++words;
    }
    i = j + 1;
  }
  // In the order of an Italian index: accents and case do not count.
  auto rows = db.query_values(
      "SELECT id, cognome, nome, denominazione, citta, COALESCE(NULLIF(cf, ''), piva) FROM persone " + where +
          " ORDER BY novatrio_fold(COALESCE(NULLIF(cognome, ''), denominazione)), novatrio_fold(nome), id LIMIT 20",
      args);
  Json out = Json::array();
  for (const auto& r : rows) {
    Persona p;
    p.id = r.get<std::int64_t>(0);
    p.cognome = r.get<std::optional<std::string>>(1);
    p.nome = r.get<std::optional<std::string>>(2);
    p.denominazione = r.get<std::optional<std::string>>(3);
    out.push_back(Json{{"id", p.id},
                       {"label", label_persona(p)},
                       {"citta", r.get<std::optional<std::string>>(4).value_or("")},
                       {"cf", r.get<std::optional<std::string>>(5).value_or("")}});
  }
  return out;
}

// The people search's side table: the twenty columns the searches look
// into, folded (case and accents), so that the searches compare against it.
const platform::sql::TrigramIndex& persone_search_index() {
  static const platform::sql::TrigramIndex index{
      "persone_ricerca",
      "persone",
      "id",
      {"denominazione", "cognome", "nome", "email", "pec", "sito_web", "cf", "piva", "iban", "indirizzo", "cap",
       "citta", "provincia", "telefono_fisso", "telefono_cellulare", "fatt_sdi", "fatt_cig", "fatt_cup", "fatt_cuu",
       "note"},
      "novatrio_fold"};
  return index;
}

const platform::sql::PrefixIndex& persone_prefix_index() {
  // SQLite's own lower(), not novatrio_fold: an index expression is
  // evaluated by every check of the file, and any SQLite can check it.
  static const platform::sql::PrefixIndex index{"persone", {"cognome", "nome", "denominazione"}, "lower"};
  return index;
}

}  // namespace novatrio
