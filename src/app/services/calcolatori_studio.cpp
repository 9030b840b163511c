/*
 * Works out a court fee from the value and kind of a case, a lawyer's bill built up in steps, and
 * a code made from a person's name, sex, birth date and birthplace. The risposta functions call
 * the plain calculations and return the inputs beside the results as JSON. Text is decoded from
 * UTF-8 into whole characters before it is upper-cased and picked apart, then encoded again. Apart
 * from constant tables nothing is kept between calls.
 */
#include "app/services/calcolatori_studio.h"

#include <cmath>
#include <cstdio>

namespace novatrio::calcolatori {

namespace {

// ---- court fee

Json max_json(const std::optional<double>& max) {
  // The open top bracket is written as null. A bound of 1100 comes out as an integer, 2582.28
  // stays a decimal.
  if (!max) return nullptr;
  // Whole bounds are written as integers, as the table has them.
  if (std::floor(*max) == *max) return static_cast<std::int64_t>(*max);
  return *max;
}

// ---- UTF-8 letters for the tax code. The upper-casing covers Latin-1,
// Latin Extended-A, Greek and Cyrillic, which is what names here carry.

std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length; 0 marks a byte that cannot start a character. For è, bytes
    // C3 A8, the length is 2, the first byte leaves 3, and (3 << 6) | 0x28 gives 0xE8.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Also catches a character cut off at the end of the text, before the loop below would read
    // past it.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only one byte is skipped after a broken sequence, so a good character right behind it is
    // still decoded.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// The reverse of the decoding: 0xE8 gives C3 A8 again.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// The gaps in the ranges are signs such as × and ÷ and the Cyrillic combining marks. Spaces,
// apostrophes, digits and the 0xFFFD of a broken byte are not letters, so they drop out of the
// codes.
bool is_letter(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  if (c >= 0x386 && c <= 0x3FF) return c != 0x387 && c != 0x3F6;
  if (c >= 0x400 && c <= 0x52F) return !(c >= 0x482 && c <= 0x489);
  return false;
}

// Upper case of one character; German sharp s becomes two letters.
void append_upper(std::u32string& out, char32_t c) {
  // A character without a rule below is passed on unchanged.
  char32_t u = c;
  if (c >= 'a' && c <= 'z') u = c - 0x20;
  else if (c == 0xDF) { out += U"SS"; return; }
  else if (c == 0xB5) u = 0x39C;
  else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) u = c - 0x20;
  else if (c == 0xFF) u = 0x178;
  else if (c == 0x131) u = 'I';
  else if (c == 0x17F) u = 'S';
  else if (c >= 0x100 && c <= 0x17F) {
    // Pairs: upper even, lower odd, except the runs 0x139-0x148 and 0x179-0x17E.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Thus 0x101 is lower case and goes to 0x100, while 0x142 lies in an exception run, where even
    // means lower, and goes to 0x141.
    bool is_lower = odd_upper ? (c % 2 == 0) : (c % 2 == 1);
    // 0x149 is odd but has no capital one place below, so it must be left alone.
    if (is_lower && c != 0x138 && c != 0x149 && c != 0x130) u = c - 1;
  } else if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) u = c - 0x20;
  else if (c == 0x3C2) u = 0x3A3;
  else if (c >= 0x430 && c <= 0x44F) u = c - 0x20;
  else if (c >= 0x450 && c <= 0x45F) u = c - 0x50;
  else if (c >= 0x460 && c <= 0x481 && c % 2 == 1) u = c - 1;
  out.push_back(u);
}

std::u32string upper(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s) append_upper(out, c);
  return out;
}

// Only plain capitals match, so the text has to go through upper first.
bool is_vowel(char32_t c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

// One letter per month, indexed by month minus one: A for January, T for December.
const char kMesi[] = "ABCDEHLMPRST";

}  // namespace

// Any kind other than "lavoro" uses the civil table. Rows must stay in rising order with the
// unbounded one last, because scaglione_contributo takes the first that fits. The tables are
// static, so references into them stay valid.
const std::vector<Scaglione>& contributo_unificato(const std::string& tipo_causa) {
  static const std::vector<Scaglione> civile{{1100, 43},   {5200, 98},   {26000, 237},        {52000, 518},
                                             {260000, 759}, {520000, 1214}, {std::nullopt, 1686}};
  static const std::vector<Scaglione> lavoro{{2582.28, 43},   {5164.57, 98},  {25822.84, 237},     {51645.69, 518},
                                             {258228.45, 759}, {516456.9, 1214}, {std::nullopt, 1686}};
  return tipo_causa == "lavoro" ? lavoro : civile;
}

const Scaglione& scaglione_contributo(double valore, const std::string& tipo_causa) {
  const auto& brackets = contributo_unificato(tipo_causa);
  // Bounds are inclusive: in the civil table 1100 costs 43 and 1100.01 costs 98.
  for (const auto& s : brackets)
    if (!s.max || valore <= *s.max) return s;
  return brackets.back();  // only a NaN gets here; parse_number refuses it
}

Json risposta_contributo(double valore, const std::string& tipo_causa) {
  const Scaglione& s = scaglione_contributo(valore, tipo_causa);
  Json sc = Json::object();
  sc["max"] = max_json(s.max);
  sc["importo"] = s.importo;
  Json out = Json::object();
  out["valore_causa"] = valore;
  out["tipo_causa"] = tipo_causa;
  out["contributo"] = s.importo;
  out["scaglione"] = std::move(sc);
  return out;
}

// An unknown phase is charged 5%, the same as "introduttiva".
double percentuale_fase(const std::string& fase) {
  if (fase == "studio") return 0.03;
  if (fase == "introduttiva") return 0.05;
  if (fase == "istruttoria") return 0.07;
  if (fase == "decisionale") return 0.1;
  return 0.05;
}

// An unknown level counts as "medio".
double moltiplicatore_scaglione(const std::string& scaglione) {
  if (scaglione == "minimo") return 0.7;
  if (scaglione == "medio") return 1.0;
  if (scaglione == "massimo") return 1.3;
  return 1.0;
}

// Each line builds on the ones before, so the order matters. For 10000, "studio" and "medio": fee
// 300, flat expenses 45, cpa 4% of 345 = 13.80, taxable 358.80, iva 78.936, total 437.736.
SpeseLegali calcola_spese_legali(double valore, const std::string& fase, const std::string& scaglione) {
  SpeseLegali r;
  r.compenso = valore * percentuale_fase(fase) * moltiplicatore_scaglione(scaglione);
  r.spese_forfettarie = r.compenso * 0.15;
  r.cpa = (r.compenso + r.spese_forfettarie) * 0.04;
  r.imponibile = r.compenso + r.spese_forfettarie + r.cpa;
  r.iva = r.imponibile * 0.22;
  r.totale = r.imponibile + r.iva;
  return r;
}

Json risposta_spese_legali(double valore, const std::string& fase, const std::string& scaglione) {
  SpeseLegali r = calcola_spese_legali(valore, fase, scaglione);
  Json out = Json::object();
  out["valore_causa"] = valore;
  out["fase"] = fase;
  out["scaglione"] = scaglione;
  // Rounding happens only here, on each figure separately, so the rounded parts may not add up
  // exactly to the rounded total.
  out["compenso"] = round_half_even(r.compenso);
  out["spese_forfettarie"] = round_half_even(r.spese_forfettarie);
  out["cpa"] = round_half_even(r.cpa);
  out["imponibile"] = round_half_even(r.imponibile);
  out["iva"] = round_half_even(r.iva);
  out["totale"] = round_half_even(r.totale);
  return out;
}

// Takes consonants first, then vowels, then X: "Rossi" gives RSS, "Mario" MRA, "Fo" FOX and an
// empty text XXX.
std::string codifica_nome_cognome(const std::string& testo, bool nome) {
  std::u32string consonanti, vocali;
  for (char32_t c : upper(decode_utf8(testo))) {
    if (is_vowel(c)) vocali.push_back(c);
    else if (is_letter(c)) consonanti.push_back(c);
  }
  std::u32string out;
  // A first name with four or more consonants uses the first, third and fourth: "Francesca" has F
  // R N C S C and gives FNC. Surnames do not follow this rule.
  if (nome && consonanti.size() >= 4) {
    out = {consonanti[0], consonanti[2], consonanti[3]};
  } else {
    out = (consonanti + vocali + U"XXX").substr(0, 3);
  }
  return encode_utf8(out);
}

std::string calcola_codice_fiscale(const std::string& cognome, const std::string& nome, const std::string& sesso,
                                   const std::string& data_nascita, const std::string& comune_nascita) {
  Date nascita = leggi_data(data_nascita);
  char anno[8];
  // Always four digits, so that anno + 2 below points at the last two: 1985 gives 85.
  std::snprintf(anno, sizeof anno, "%04d", nascita.year() % 10000);
  bool femmina = encode_utf8(upper(decode_utf8(sesso))) == "F";
  char giorno[8];
  // 40 is added to the day for "F" or "f", so a woman born on the 5th gets 45; any other sesso
  // keeps the plain day.
  std::snprintf(giorno, sizeof giorno, "%02u", nascita.day() + (femmina ? 40u : 0u));
  std::u32string comune = upper(decode_utf8(comune_nascita).substr(0, 4));
  if (comune.size() < 4) comune.append(4 - comune.size(), U'X');
  return codifica_nome_cognome(cognome, false) + codifica_nome_cognome(nome, true) + std::string(anno + 2, 2) +
         kMesi[nascita.month() - 1] + giorno + encode_utf8(comune) + "X";
}

Json risposta_codice_fiscale(const std::string& cognome, const std::string& nome, const std::string& sesso,
                             const std::string& data_nascita, const std::string& comune_nascita) {
  std::string codice = calcola_codice_fiscale(cognome, nome, sesso, data_nascita, comune_nascita);
  // The inputs are returned as received; upper-casing affects only the code.
  Json dati = Json::object();
  dati["cognome"] = cognome;
  dati["nome"] = nome;
  dati["sesso"] = sesso;
  dati["data_nascita"] = data_nascita;
  dati["comune_nascita"] = comune_nascita;
  Json out = Json::object();
  out["codice_fiscale"] = codice;
  out["dati"] = std::move(dati);
  return out;
}

}  // namespace novatrio::calcolatori
