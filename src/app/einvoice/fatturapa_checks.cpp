#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "app/einvoice/fatturapa.h"
#include "app/einvoice/fatturapa_detail.h"
#include "platform/http/utf8.h"
#include "platform/util/countries.h"
#include "platform/util/text.h"

#include "platform/util/utf8.h"

namespace novatrio::fatturapa::detail {

using platform::util::append_utf8;
using platform::util::decode_utf8;

namespace {

using platform::util::ascii_upper;
using platform::util::trim;

bool blank(const std::optional<std::string>& v) { return !v || trim(*v).empty(); }
std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(trim(*v)) : std::string(); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// ---- the required data ----

void validate_dati_studio(const ImpostazioniContabilita& s) {
  const std::pair<const std::optional<std::string>*, const char*> fields[] = {
      {&s.partita_iva, "Partita IVA dello studio"},
      {&s.codice_fiscale, "Codice Fiscale dello studio"},
      {&s.indirizzo, "Indirizzo dello studio"},
      {&s.cap, "CAP dello studio"},
      {&s.citta, "Città dello studio"},
      {&s.provincia, "Provincia dello studio"}};
  std::vector<std::string> missing;
  for (const auto& [value, label] : fields)
    if (blank(*value)) missing.emplace_back(label);
  if (!missing.empty())
    throw FatturaElettronicaValidationError(
        "Dati studio incompleti: " + join(missing, ", ") + ". Completa le impostazioni contabilità.", Subject::studio);
}

std::string nome_cliente(const Persona& c) {
  return blank(c.denominazione) ? trimmed(c.cognome) : trimmed(c.denominazione);
}

bool estero(const Persona& c) { return c.nazione != "IT"; }

// Abroad the exchange system reads no Italian tax code nor postcode: the
// address and, for a company of the Union, its VAT number are what it needs.
void validate_cliente_estero(const Persona& c) {
  std::vector<std::string> missing;
  if (blank(c.indirizzo)) missing.emplace_back("Indirizzo");
  if (blank(c.citta)) missing.emplace_back("Città");
  if (blank(c.piva) && c.classificazione == classificazione::giuridica &&
      platform::util::is_eu_country(c.nazione))
    missing.emplace_back("Partita IVA (una società con sede in " + c.nazione +
                         ", paese dell'Unione europea, si indica con la sua partita IVA comunitaria)");
  if (!missing.empty())
    throw FatturaElettronicaValidationError("Dati del cliente estero incompleti: " + join(missing, ", ") +
                                                ". Completa la scheda del cliente.",
                                            Subject::cliente);
}

// The office code a public administration is reached by: the one so
// labelled, else a recipient code of its length.
std::optional<std::string> codice_ufficio(const Persona& c) {
  if (!blank(c.fatt_cuu)) return c.fatt_cuu;
  if (!blank(c.fatt_sdi) && trim(*c.fatt_sdi).size() == 6) return c.fatt_sdi;
  return std::nullopt;
}

void validate_dati_cliente(const Persona& c) {
  if (estero(c)) return validate_cliente_estero(c);
  if (blank(c.cf) && blank(c.piva))
    throw FatturaElettronicaValidationError("Il cliente '" + nome_cliente(c) +
                                            "' non ha né Codice Fiscale né Partita IVA. Almeno uno dei due è "
                                            "obbligatorio per la fattura elettronica.",
                                            Subject::cliente);
  const std::pair<const std::optional<std::string>*, const char*> fields[] = {
      {&c.indirizzo, "Indirizzo"}, {&c.cap, "CAP"}, {&c.citta, "Città"}, {&c.provincia, "Provincia"}};
  std::vector<std::string> missing;
  for (const auto& [value, label] : fields)
    if (blank(*value)) missing.emplace_back(label);
  if (c.natura == natura::pa && !codice_ufficio(c))
    missing.emplace_back("Codice univoco ufficio (della pubblica amministrazione)");
  if (!missing.empty())
    throw FatturaElettronicaValidationError(
        "Dati cliente incompleti: " + join(missing, ", ") + ". Completa la scheda del cliente.", Subject::cliente);
}

// ---- the values as the schema takes them ----

// What one party's values lack; each item names its field.
class Problems {
 public:
  void add(std::string item) { items_.push_back(std::move(item)); }
  bool empty() const { return items_.empty(); }
  std::string joined() const { return join(items_, "; "); }

 private:
  std::vector<std::string> items_;
};

// Word processors' quotes and dashes, which the schema's Latin set lacks.
char32_t ascii_form(char32_t c) {
  static constexpr std::pair<std::u32string_view, char32_t> kForms[] = {
      {U"\u2018\u2019\u201A\u201B\u2032", U'\''},
      {U"\u201C\u201D\u201E\u201F\u2033", U'"'},
      {U"\u2010\u2011\u2012\u2013\u2014\u2015\u2212", U'-'},
  };
  for (const auto& [from, to] : kForms)
    if (from.find(c) != std::u32string_view::npos) return to;
  return c;
}

enum class Charset { latin, basic_latin };

// The schema's Basic Latin (and Latin-1) blocks, without the control
// characters that XML cannot carry or that no one means to send.
bool allowed(char32_t c, Charset cs) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x80) return true;
  return cs == Charset::latin && c >= 0xA0 && c <= 0xFF;
}

std::string shown(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "(U+%04X)", static_cast<unsigned>(c));
    return buf;
  }
  std::string out = "\"";
  append_utf8(out, c);
  return out + "\"";
}

// Trimmed, on one line, quotes and dashes in ASCII, checked against the
// character set and at most `max_chars` characters (cut to them when `cut`).
std::string clean_text(std::string_view raw, const std::string& label, Charset cs, std::size_t max_chars,
                       Problems& problems, bool cut = false) {
  std::string_view text = trim(raw);
  if (!platform::http::is_valid_utf8(text)) {
    problems.add(label + " non è un testo valido");
    return {};
  }
  std::u32string cps;
  char32_t previous = 0;
  for (char32_t c : decode_utf8(text)) {
    // Line breaks and tabs read as blanks in the schema's texts anyway; as
    // blanks the file keeps one element per line.
    if (!(c == U'\n' && previous == U'\r'))
      cps.push_back(c == U'\t' || c == U'\n' || c == U'\r' ? U' ' : ascii_form(c));
    previous = c;
  }
  if (cut && cps.size() > max_chars) cps.resize(max_chars);
  for (char32_t c : cps) {
    if (!allowed(c, cs)) {
      problems.add(label + " contiene un carattere non ammesso: " + shown(c));
      return {};
    }
  }
  if (cps.size() > max_chars) problems.add(label + " supera i " + std::to_string(max_chars) + " caratteri ammessi");
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return std::string(trim(out));
}

std::string digits(const std::optional<std::string>& raw, std::size_t n, const std::string& label, Problems& p) {
  std::string s = trimmed(raw);
  bool ok = s.size() == n;
  for (char c : s) ok = ok && is_digit(c);
  if (!ok) p.add(label + " deve essere di " + std::to_string(n) + " cifre");
  return s;
}

std::string letters2(std::string_view raw, const std::string& label, Problems& p) {
  std::string s = ascii_upper(trim(raw));
  if (s.size() != 2 || !is_upper(s[0]) || !is_upper(s[1])) p.add(label + " deve essere di 2 lettere");
  return s;
}

// Upper-cased letters and digits, `min` to `max` of them.
std::string code(const std::optional<std::string>& raw, std::size_t min, std::size_t max, const std::string& label,
                 const std::string& rule, Problems& p) {
  std::string s = ascii_upper(trimmed(raw));
  bool ok = s.size() >= min && s.size() <= max;
  for (char c : s) ok = ok && (is_digit(c) || is_upper(c));
  if (!ok) p.add(label + " " + rule);
  return s;
}

// Empty, or upper-cased letters and digits, exactly `n` of them.
std::string optional_code(const std::optional<std::string>& raw, std::size_t n, const std::string& label, Problems& p) {
  if (blank(raw)) return {};
  return code(raw, n, n, label, "deve essere di " + std::to_string(n) + " lettere o cifre", p);
}

bool atom_char(char c) {
  return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s)
    if (c != '.' && !atom_char(c)) return false;
  return true;
}

std::string address(const std::optional<std::string>& raw, std::size_t min_len, const std::string& label, Problems& p) {
  std::string s = trimmed(raw);
  if (!is_plain_address(s, min_len)) p.add(label + " non è un indirizzo valido");
  return s;
}

Anagrafica anagrafica(const std::optional<std::string>& denominazione, const std::optional<std::string>& nome,
                      const std::optional<std::string>& cognome, const std::string& of, Problems& p) {
  Anagrafica a;
  if (!blank(denominazione)) {
    a.denominazione = clean_text(*denominazione, "Denominazione" + of, Charset::latin, 80, p);
  } else if (!blank(nome) && !blank(cognome)) {
    a.nome = clean_text(*nome, "Nome" + of, Charset::latin, 60, p);
    a.cognome = clean_text(*cognome, "Cognome" + of, Charset::latin, 60, p);
  } else {
    p.add("indicare la Denominazione" + of + " oppure Nome e Cognome");
  }
  return a;
}

Sede sede(const std::optional<std::string>& indirizzo, const std::optional<std::string>& cap,
          const std::optional<std::string>& citta, const std::optional<std::string>& provincia,
          std::string_view nazione, const std::string& of, Problems& p) {
  Sede s;
  s.indirizzo = clean_text(trimmed(indirizzo), "Indirizzo" + of, Charset::latin, 60, p);
  s.cap = digits(cap, 5, "CAP" + of, p);
  s.comune = clean_text(trimmed(citta), "Città" + of, Charset::latin, 60, p);
  s.provincia = letters2(trimmed(provincia), "Provincia" + of, p);
  s.nazione = letters2(nazione, "Nazione" + of, p);
  return s;
}

Studio check_studio(const ImpostazioniContabilita& s) {
  const std::string of = " dello studio";
  Problems p;
  Studio st;
  st.id_codice = digits(s.partita_iva, 11, "Partita IVA" + of, p);
  std::string cf =
      code(s.codice_fiscale, 11, 16, "Codice Fiscale" + of, "deve contenere da 11 a 16 lettere o cifre", p);
  if (cf != st.id_codice) st.codice_fiscale = cf;
  st.anagrafica = anagrafica(s.denominazione, s.nome, s.cognome, of, p);
  st.sede = sede(s.indirizzo, s.cap, s.citta, s.provincia, blank(s.nazione) ? "IT" : trimmed(s.nazione), of, p);
  if (!blank(s.telefono)) {
    st.telefono = clean_text(*s.telefono, "Telefono" + of, Charset::basic_latin, 12, p);
    if (!st.telefono.empty() && st.telefono.size() < 5) p.add("Telefono" + of + " deve avere almeno 5 caratteri");
  }
  if (!blank(s.email)) st.email = address(s.email, 7, "Email" + of, p);
  if (!p.empty())
    throw FatturaElettronicaValidationError(
        "Dati studio non validi: " + p.joined() + ". Correggi le impostazioni contabilità.", Subject::studio);
  return st;
}

// A foreign identifier as IdCodice takes it: letters and digits, blanks,
// dots and dashes left out, without the country prefix typed before it
// (Greece's VAT numbers start with EL).
std::string id_estero(const std::string& raw, const std::string& paese, const std::string& label, Problems& p) {
  std::string s;
  for (char ch : ascii_upper(trim(raw)))
    if (ch != ' ' && ch != '.' && ch != '-') s += ch;
  const std::string prefisso = paese == "GR" ? "EL" : paese;
  if (s.size() > 2 && s.compare(0, 2, prefisso) == 0) s.erase(0, 2);
  bool ok = !s.empty() && s.size() <= 28;
  for (char ch : s) ok = ok && (is_digit(ch) || is_upper(ch));
  if (!ok) p.add(label + " deve contenere da 1 a 28 lettere o cifre");
  return s;
}

// A client abroad: the country with the foreign VAT number, else the
// person's own foreign identifier, else the conventional 99999999999 the
// rules allow for a private person; no Italian tax code; the address with
// the postcode of zeros and no province; the recipient code of the foreign
// channel.
void check_estero(const Persona& c, Cliente& cl, Problems& p) {
  cl.id_paese = c.nazione;
  if (!blank(c.piva)) cl.piva = id_estero(*c.piva, c.nazione, "Partita IVA estera", p);
  else if (!blank(c.cf)) cl.piva = id_estero(*c.cf, c.nazione, "Codice fiscale estero", p);
  else cl.piva = "99999999999";
  cl.sede.indirizzo = clean_text(trimmed(c.indirizzo), "Indirizzo", Charset::latin, 60, p);
  cl.sede.cap = "00000";
  cl.sede.comune = clean_text(trimmed(c.citta), "Città", Charset::latin, 60, p);
  cl.sede.nazione = c.nazione;
  cl.codice_destinatario = "XXXXXXX";
}

Cliente check_cliente(const Persona& c) {
  Problems p;
  Cliente cl;
  cl.anagrafica = anagrafica(c.denominazione, c.nome, c.cognome, "", p);
  if (!platform::util::is_iso_country(c.nazione)) {
    p.add("Nazione deve essere un codice ISO di 2 lettere maiuscole");
  } else if (estero(c)) {
    if (c.natura == natura::pa) p.add("una pubblica amministrazione ha Nazione IT");
    check_estero(c, cl, p);
  } else {
    if (!blank(c.piva)) cl.piva = digits(c.piva, 11, "Partita IVA", p);
    if (!blank(c.cf)) cl.cf = code(c.cf, 11, 16, "Codice Fiscale", "deve contenere da 11 a 16 lettere o cifre", p);
    cl.sede = sede(c.indirizzo, c.cap, c.citta, c.provincia, "IT", "", p);
    cl.pa = c.natura == natura::pa;
    if (cl.pa) {
      cl.codice_destinatario =
          code(codice_ufficio(c), 6, 6, "Codice univoco ufficio", "deve essere di 6 lettere o cifre", p);
    } else if (blank(c.fatt_sdi)) {
      cl.codice_destinatario = "0000000";
    } else {
      cl.codice_destinatario = code(c.fatt_sdi, 7, 7, "Codice destinatario", "deve essere di 7 lettere o cifre", p);
      if (cl.codice_destinatario.size() == 6)
        p.add("un codice di 6 è quello di un ufficio pubblico: per una pubblica amministrazione scegli la natura "
              "«Pubblica amministrazione»");
    }
  }
  // The exchange system reads the PEC address only without a recipient code.
  if (cl.codice_destinatario == "0000000" && !blank(c.pec)) cl.pec = address(c.pec, 1, "PEC", p);
  if (!p.empty())
    throw FatturaElettronicaValidationError(
        "Dati del cliente '" + nome_cliente(c) + "' non validi: " + p.joined() + ". Correggi la scheda del cliente.",
        Subject::cliente);
  return cl;
}

bool within_percent(const std::optional<Decimal>& rate) {
  return !rate || (rate->sign() >= 0 && *rate <= Decimal(100));
}

void check_fattura(const DocumentoOnorario& d, const ImpostazioniContabilita& s, Date today, Dati& out) {
  Problems p;
  out.numero = numero_file(d);
  if (out.numero.size() > 20) p.add("Numero della fattura supera i 20 caratteri ammessi");
  Date data = d.data_documento.value_or(today);
  if (data < Date(1970, 1, 1)) p.add("Data documento anteriore al 01/01/1970");
  out.data = format_date(data, today);
  if (d.descrizione) {
    std::string causale = clean_text(*d.descrizione, "Descrizione", Charset::latin, 200, p, true);
    if (!causale.empty()) out.causale = causale;
  }
  out.cig = optional_code(d.fe_cig, 10, "CIG", p);
  out.cup = optional_code(d.fe_cup, 15, "CUP", p);
  if (!within_percent(aliquota_iva(d, s))) p.add("Aliquota IVA deve essere compresa tra 0 e 100");
  if (has_ritenuta(d) && !within_percent(aliquota_ritenuta(d, s)))
    p.add("Aliquota ritenuta deve essere compresa tra 0 e 100");
  if (!p.empty())
    throw FatturaElettronicaValidationError("Dati della fattura non validi: " + p.joined() + ". Correggi la fattura.");
}

}  // namespace

bool is_plain_address(std::string_view s, std::size_t min_len) {
  auto at = s.find('@');
  return s.size() >= min_len && s.size() <= 256 && at != std::string_view::npos && dot_atom(s.substr(0, at)) &&
         dot_atom(s.substr(at + 1)) && s.find('.', at) != std::string_view::npos;
}

std::optional<Decimal> aliquota_iva(const DocumentoOnorario& d, const ImpostazioniContabilita& s) {
  // No VAT in the flat-rate regime, whatever rate was typed or is the default.
  if (regime_of(d, s) == RegimeFiscale::forfettario) return std::nullopt;
  // VAT switched off on a taxable amount: a positive rate beside a zero tax
  // is a file the exchange system rejects, so the lines go out without VAT.
  if (d.iva && d.iva->is_zero() && d.imponibile && d.imponibile->sign() > 0) return std::nullopt;
  auto rate = d.iva_percentuale && !d.iva_percentuale->is_zero() ? d.iva_percentuale : s.iva_percentuale_default;
  if (rate && rate->sign() > 0) return rate;
  return std::nullopt;
}

std::optional<Decimal> aliquota_ritenuta(const DocumentoOnorario& d, const ImpostazioniContabilita& s) {
  return d.ritenuta_percentuale && !d.ritenuta_percentuale->is_zero() ? d.ritenuta_percentuale
                                                                      : s.ritenuta_acconto_percentuale_default;
}

bool has_ritenuta(const DocumentoOnorario& d) { return d.ritenuta && d.ritenuta->sign() > 0; }

Dati check_fatturapa(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                     const ImpostazioniContabilita& settings, Date today,
                     const DocumentoOnorario* fattura_collegata) {
  validate_dati_studio(settings);
  if (!cliente) throw FatturaElettronicaValidationError("La fattura non ha un cliente associato.", Subject::fattura);
  validate_dati_cliente(*cliente);
  Dati dati;
  dati.studio = check_studio(settings);
  dati.cliente = check_cliente(*cliente);
  check_fattura(documento, settings, today, dati);
  check_collegata(documento, fattura_collegata, today, dati);
  dati.importi = importi(documento, settings);
  check_importi(dati.importi, documento);
  return dati;
}

}  // namespace novatrio::fatturapa::detail
