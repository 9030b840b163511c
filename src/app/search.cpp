/*
 * Looks people up by typed text: for the people list, for practices filtered by party, and for a
 * picker that answers in JSON. Each search cuts the text to a maximum length and then combines two
 * tests, an index match that narrows the rows when one can be formed, and LIKE conditions that
 * decide. Typed text is always bound, never joined into the SQL, so arguments must follow the
 * order of the placeholders.
 */
#include "app/search.h"

#include "app/database.h"
#include "app/registry.h"
#include "platform/sql/text_index.h"

namespace novatrio {

namespace sql = platform::sql;
using platform::Json;

namespace {

// Substring pattern for LIKE ? ESCAPE '\': the text as typed (not trimmed),
// with %, _ and the escape character itself taken literally.
std::string contains_pattern(const std::string& text) {
  // For example 50%_a becomes %50\%\_a%. Going byte by byte is fine in UTF-8, where these three
  // bytes never occur inside a longer character.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// " AND id IN (rows of the side table matching ?)" for an alias's id.
std::string narrowed_by_index(const std::string& id_column) {
  // Uses a plain ?, so the caller must push the match before the values of any placeholder that
  // follows. The rowid of the index is the person's id.
  const std::string& index = persone_search_index().name;
  return " AND " + id_column + " IN (SELECT rowid FROM " + index + " WHERE " + index + " MATCH ?)";
}

}  // namespace

std::string search_text(const std::optional<std::string>& raw) {
  if (!raw) return {};
  const std::string& s = *raw;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Counts characters, not bytes. At the first character over the limit, i is at its first byte,
    // so the cut never splits a character.
    if (chars++ == kMaxSearchChars) return s.substr(0, i);
  }
  return s;
}

std::vector<Persona> search_persone(sql::Session& db, const std::string& raw_q, const std::string& ruolo,
                                    const std::string& qualifica) {
  const std::string q = search_text(raw_q);
  // The always true condition lets each later one start with AND. Unknown values of ruolo or
  // qualifica add no filter.
  std::string where = "WHERE 1 = 1";
  if (ruolo == "cliente") where += " AND is_cliente = 1";
  else if (ruolo == "controparte") where += " AND is_controparte = 1";
  if (qualifica == "avvocato") where += " AND is_avvocato = 1";
  else if (qualifica == "consulente") where += " AND is_consulente = 1";
  if (q.empty()) return persone_table().select(db, where + " ORDER BY id DESC");

  // One bound pattern (?1) for the columns the side table copies; the side
  // table (?2) only narrows the rows the LIKEs look at.
  const auto& index = persone_search_index();
  // Without a match the LIKEs work alone, and ?2 must stay out of the text because only one value
  // is bound then.
  auto match = sql::trigram_match(q);
  if (match) where += " AND id IN (SELECT rowid FROM " + index.name + " WHERE " + index.name + " MATCH ?2)";
  where += " AND (";
  for (std::size_t i = 0; i < index.columns.size(); ++i)
    where += std::string(i ? " OR " : "") + index.columns[i] + " LIKE ?1 ESCAPE '\\'";
  where += ")";
  if (match) return persone_table().select(db, where + " ORDER BY id DESC", contains_pattern(q), *match);
  return persone_table().select(db, where + " ORDER BY id DESC", contains_pattern(q));
}

// Appends to a query under construction, which must name the practices pr. The new arguments go at
// the end of args, so call it in the order in which the conditions appear.
void add_party_filter(std::string& where, std::vector<sql::Value>& args, const char* link_table,
                      const std::string& raw_text) {
  // Nested rather than joined, so that SQLite scans the people once and
  // reaches the links through their persona_id index; the side table
  // narrows the people first, the LIKEs decide.
  static const std::vector<std::string> kNameColumns = {"cognome", "nome", "denominazione"};
  const std::string text = search_text(trim(raw_text));
  auto match = sql::trigram_match(text, kNameColumns);
  where += std::string(" AND pr.id IN (SELECT l.pratica_id FROM ") + link_table +
           " l WHERE l.persona_id IN (SELECT pe.id FROM persone pe WHERE 1 = 1" +
           (match ? narrowed_by_index("pe.id") : std::string()) +
           " AND (pe.cognome LIKE ? ESCAPE '\\' OR pe.nome LIKE ? ESCAPE '\\' OR pe.denominazione LIKE ? ESCAPE '\\')))";
  // The match comes before the three patterns, as its placeholder does in the text.
  if (match) args.emplace_back(*match);
  std::string pattern = like_pattern(text);
  for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
}

// Every word must be found in at least one of the four columns, so "rossi mario" finds a cognome
// Rossi with nome Mario in either order. Words after the fifth are ignored; with no words the
// first 20 people are returned.
Json search_people_picker(sql::Session& db, const std::string& raw_q) {
  static const std::vector<std::string> kPickerColumns = {"cognome", "nome", "denominazione", "cf"};
  const std::string q = search_text(trim(raw_q));
  std::string where = "WHERE 1 = 1";
  std::vector<sql::Value> args;
  std::size_t words = 0;
  for (std::size_t i = 0; i < q.size() && words < 5;) {
    std::size_t j = q.find(' ', i);
    if (j == std::string::npos) j = q.size();
    // Repeated spaces give an empty word, which is skipped and does not count towards the five.
    if (j > i) {
      std::string word = q.substr(i, j - i);
      if (auto match = sql::trigram_match(word, kPickerColumns)) {
        where += narrowed_by_index("id");
        args.emplace_back(*match);
      }
      where += " AND (cognome LIKE ? ESCAPE '\\' OR nome LIKE ? ESCAPE '\\' OR denominazione LIKE ? ESCAPE '\\'"
               " OR cf LIKE ? ESCAPE '\\')";
      std::string pattern = like_pattern(word);
      for (int k = 0; k < 4; ++k) args.emplace_back(pattern);
      ++words;
    }
    i = j + 1;
  }
  // The last column falls back to piva when cf is null or empty. People without a cognome are
  // sorted by denominazione among the others.
  auto rows = db.query_values(
      "SELECT id, cognome, nome, denominazione, citta, COALESCE(NULLIF(cf, ''), piva) FROM persone " + where +
          " ORDER BY COALESCE(NULLIF(cognome, ''), denominazione) COLLATE NOCASE, nome COLLATE NOCASE, id LIMIT 20",
      args);
  Json out = Json::array();
  for (const auto& r : rows) {
    // Filled only as far as label_persona is given data here; the columns are read by position and
    // must follow the SELECT.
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

}  // namespace novatrio
