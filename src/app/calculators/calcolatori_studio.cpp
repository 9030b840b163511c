#include "app/calculators/calcolatori_studio.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

namespace novatrio::calcolatori {

namespace {

// ---- court fee

Json max_json(const std::optional<double>& max) {
  if (!max) return nullptr;
  // Whole bounds are written as integers, as the table has them.
  if (std::floor(*max) == *max) return static_cast<std::int64_t>(*max);
  return *max;
}

// ---- Letters for the tax code: ICU's full Unicode case mapping (one letter
// may become two, as ß -> SS), the same whatever the process locale.

icu::UnicodeString upper(std::string_view utf8) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  return u;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_vowel(UChar32 c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

const char kMesi[] = "ABCDEHLMPRST";

}  // namespace

const std::vector<Scaglione>& contributo_unificato(const std::string& tipo_causa) {
  static const std::vector<Scaglione> civile{{1100, 43},   {5200, 98},   {26000, 237},        {52000, 518},
                                             {260000, 759}, {520000, 1214}, {std::nullopt, 1686}};
  static const std::vector<Scaglione> lavoro{{2582.28, 43},   {5164.57, 98},  {25822.84, 237},     {51645.69, 518},
                                             {258228.45, 759}, {516456.9, 1214}, {std::nullopt, 1686}};
  return tipo_causa == "lavoro" ? lavoro : civile;
}

const Scaglione& scaglione_contributo(double valore, const std::string& tipo_causa) {
  const auto& brackets = contributo_unificato(tipo_causa);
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

double percentuale_fase(const std::string& fase) {
  if (fase == "studio") return 0.03;
  if (fase == "introduttiva") return 0.05;
  if (fase == "istruttoria") return 0.07;
  if (fase == "decisionale") return 0.1;
  return 0.05;
}

double moltiplicatore_scaglione(const std::string& scaglione) {
  if (scaglione == "minimo") return 0.7;
  if (scaglione == "medio") return 1.0;
  if (scaglione == "massimo") return 1.3;
  return 1.0;
}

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
  out["compenso"] = round_half_even(r.compenso);
  out["spese_forfettarie"] = round_half_even(r.spese_forfettarie);
  out["cpa"] = round_half_even(r.cpa);
  out["imponibile"] = round_half_even(r.imponibile);
  out["iva"] = round_half_even(r.iva);
  out["totale"] = round_half_even(r.totale);
  return out;
}

std::string codifica_nome_cognome(const std::string& testo, bool nome) {
  // Letters are those of Unicode's letter categories; marks and digits are not.
  icu::UnicodeString maiuscolo = upper(testo);
  std::vector<UChar32> consonanti, vocali;
  for (int32_t i = 0; i < maiuscolo.length(); i = maiuscolo.moveIndex32(i, 1)) {
    UChar32 c = maiuscolo.char32At(i);
    if (is_vowel(c)) vocali.push_back(c);
    else if (u_isalpha(c)) consonanti.push_back(c);
  }
  std::vector<UChar32> scelte;
  if (nome && consonanti.size() >= 4) {
    scelte = {consonanti[0], consonanti[2], consonanti[3]};
  } else {
    scelte = consonanti;
    scelte.insert(scelte.end(), vocali.begin(), vocali.end());
    scelte.insert(scelte.end(), {'X', 'X', 'X'});
    scelte.resize(3);
  }
  icu::UnicodeString out;
  for (UChar32 c : scelte) out.append(c);
  return to_utf8(out);
}

std::string calcola_codice_fiscale(const std::string& cognome, const std::string& nome, const std::string& sesso,
                                   const std::string& data_nascita, const std::string& comune_nascita) {
  Date nascita = leggi_data(data_nascita);
  char anno[8];
  std::snprintf(anno, sizeof anno, "%04d", nascita.year() % 10000);
  bool femmina = to_utf8(upper(sesso)) == "F";
  char giorno[8];
  std::snprintf(giorno, sizeof giorno, "%02u", nascita.day() + (femmina ? 40u : 0u));
  // The first four characters, then upper-cased and padded.
  auto luogo = icu::UnicodeString::fromUTF8(
      icu::StringPiece(comune_nascita.data(), static_cast<int32_t>(comune_nascita.size())));
  std::string primi;
  luogo.tempSubString(0, luogo.moveIndex32(0, 4)).toUTF8String(primi);
  icu::UnicodeString comune = upper(primi);
  while (comune.countChar32() < 4) comune.append(UChar32('X'));
  return codifica_nome_cognome(cognome, false) + codifica_nome_cognome(nome, true) + std::string(anno + 2, 2) +
         kMesi[nascita.month() - 1] + giorno + to_utf8(comune) + "X";
}

Json risposta_codice_fiscale(const std::string& cognome, const std::string& nome, const std::string& sesso,
                             const std::string& data_nascita, const std::string& comune_nascita) {
  std::string codice = calcola_codice_fiscale(cognome, nome, sesso, data_nascita, comune_nascita);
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
