#include "app/calculators/calcolatori_tempo.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace novatrio::calcolatori {

namespace {

using std::chrono::days;

// Floor division and non-negative remainder, as the Easter formula wants.
int fdiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int fmod_pos(int a, int b) { return a - b * fdiv(a, b); }

std::string it_date(const Date& d) { return platform::util::format_it(d); }

}  // namespace

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value in the current (nearest-even) mode.
  int n = std::snprintf(nullptr, 0, "%.2f", x);
  std::string buf(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), "%.2f", x);
  return std::strtod(buf.c_str(), nullptr);
}

const std::map<int, double>& interessi_legali() {
  static const std::map<int, double> t{{2020, 0.05}, {2021, 0.01}, {2022, 1.25}, {2023, 5.0}, {2024, 2.5}};
  return t;
}

const std::map<int, double>& tassi_bce() {
  static const std::map<int, double> t{{2020, 0.0}, {2021, 0.0}, {2022, 2.0}, {2023, 4.0}, {2024, 4.5}};
  return t;
}

const std::vector<std::pair<unsigned, unsigned>>& festivita_fisse() {
  static const std::vector<std::pair<unsigned, unsigned>> f{{1, 1}, {1, 6},  {4, 25},  {5, 1},   {6, 2},
                                                            {8, 15}, {11, 1}, {12, 8}, {12, 25}, {12, 26}};
  return f;
}

Date ultima_data_rappresentabile() { return Date(9999, 12, 31); }

Date leggi_data(const std::string& text) {
  auto d = platform::util::parse_iso_date(text);
  if (!d) throw CalcoloError(500, "Data non valida: '" + text + "' (formato atteso AAAA-MM-GG)");
  return *d;
}

Date calcola_pasqua(int y) {
  int a = fmod_pos(y, 19);
  int b = fdiv(y, 100);
  int c = fmod_pos(y, 100);
  int d = fdiv(b, 4);
  int e = fmod_pos(b, 4);
  int f = fdiv(b + 8, 25);
  int g = fdiv(b - f + 1, 3);
  int h = fmod_pos(19 * a + b - d - g + 15, 30);
  int i = fdiv(c, 4);
  int k = fmod_pos(c, 4);
  int l = fmod_pos(32 + 2 * e + 2 * i - h - k, 7);
  int m = fdiv(a + 11 * h + 22 * l, 451);
  int n = h + l - 7 * m + 114;
  return Date(y, static_cast<unsigned>(fdiv(n, 31)), static_cast<unsigned>(fmod_pos(n, 31) + 1));
}

bool is_festivo(const Date& d) {
  if (d.iso_weekday() == 7) return true;
  for (const auto& [m, g] : festivita_fisse())
    if (d.month() == m && d.day() == g) return true;
  // Easter Monday falls between 23 March and 26 April: skip the formula elsewhere.
  if (d.month() != 3 && d.month() != 4) return false;
  return d == calcola_pasqua(d.year()) + days{1};
}

const char* giorno_settimana(const Date& d) {
  static const char* const labels[] = {"Lun", "Mar", "Mer", "Gio", "Ven", "Sab", "Dom"};
  return labels[d.iso_weekday() - 1];
}

double tasso_anno(const std::string& tipo, int year, std::optional<double> personalizzato) {
  if (tipo == "legale") {
    auto it = interessi_legali().find(year);
    return it == interessi_legali().end() ? kInteresseLegaleDefault : it->second;
  }
  if (tipo == "moratorio") {
    auto it = tassi_bce().find(year);
    return (it == tassi_bce().end() ? kTassoBceDefault : it->second) + kMaggiorazioneMoratoria;
  }
  return personalizzato.value_or(0.0);
}

RisultatoInteressi calcola_interessi(double capitale, const Date& inizio, const Date& fine, const std::string& tipo,
                                     std::optional<double> personalizzato) {
  if (fine <= inizio) throw CalcoloError(400, "La data finale deve essere successiva alla data iniziale");
  if (!std::isfinite(capitale) || std::fabs(capitale) > kCapitaleMassimo)
    throw CalcoloError(400, "Capitale non valido: sono ammesse al massimo 12 cifre prima della virgola");
  RisultatoInteressi r;
  r.giorni_totali = (fine - inizio).count();
  Date confine = inizio;
  int anno = inizio.year();
  while (confine < fine) {
    Date fine_anno(anno, 12, 31);
    Date fine_periodo = fine_anno < fine ? fine_anno : fine;
    if (fine_periodo > confine) {
      PeriodoInteressi p;
      p.anno = anno;
      p.dal = anno == inizio.year() ? inizio : Date(anno, 1, 1);
      p.al = fine_periodo;
      p.giorni = (fine_periodo - confine).count();
      p.tasso = tasso_anno(tipo, anno, personalizzato);
      p.interesse = capitale * p.tasso * static_cast<double>(p.giorni) / 36500.0;
      r.interessi += p.interesse;
      r.dettaglio.push_back(p);
    }
    confine = fine_periodo;
    ++anno;
  }
  // With the capital bounded only a custom rate can push the amounts past
  // what a double holds; the reply would carry nulls.
  if (!std::isfinite(r.interessi) || !std::isfinite(capitale + r.interessi))
    throw CalcoloError(400, "Tasso personalizzato non valido");
  return r;
}

Json risposta_interessi(double capitale, const std::string& data_inizio, const std::string& data_fine,
                        const std::string& tipo, std::optional<double> personalizzato) {
  Date inizio = leggi_data(data_inizio);
  Date fine = leggi_data(data_fine);
  RisultatoInteressi r = calcola_interessi(capitale, inizio, fine, tipo, personalizzato);
  Json dettaglio = Json::array();
  for (const auto& p : r.dettaglio) {
    Json row = Json::object();
    row["anno"] = p.anno;
    row["dal"] = it_date(p.dal);
    row["al"] = it_date(p.al);
    row["giorni"] = p.giorni;
    row["tasso"] = p.tasso;
    row["interesse"] = round_half_even(p.interesse);
    dettaglio.push_back(std::move(row));
  }
  Json out = Json::object();
  out["capitale"] = capitale;
  out["giorni_totali"] = r.giorni_totali;
  out["interessi"] = round_half_even(r.interessi);
  out["totale"] = round_half_even(capitale + r.interessi);
  out["dettaglio"] = std::move(dettaglio);
  return out;
}

RisultatoTermine calcola_termine(const Date& notifica, std::int64_t giorni, bool include_feriale) {
  RisultatoTermine r;
  const Date ultima = ultima_data_rappresentabile();
  Date candidato = notifica;
  std::int64_t contati = 0;
  while (contati < giorni) {
    if (candidato >= ultima) throw CalcoloError(500, "Il termine supera l'ultima data rappresentabile (31/12/9999)");
    candidato += days{1};
    bool saltato = is_festivo(candidato) || (!include_feriale && candidato.month() == 8);
    if (saltato) ++r.giorni_festivi_saltati;
    else ++contati;
    if (r.dettaglio.size() < kMaxDettaglio) r.dettaglio.push_back({candidato, saltato, !saltato});
  }
  r.scadenza = candidato;
  r.giorni_totali = (candidato - notifica).count();
  return r;
}

Json risposta_termine(const std::string& data_notifica, std::int64_t giorni, bool include_feriale) {
  Date notifica = leggi_data(data_notifica);
  RisultatoTermine r = calcola_termine(notifica, giorni, include_feriale);
  Json dettaglio = Json::array();
  for (const auto& g : r.dettaglio) {
    Json row = Json::object();
    row["data"] = it_date(g.data);
    row["giorno_settimana"] = giorno_settimana(g.data);
    row["festivo"] = g.festivo;
    row["conta"] = g.conta;
    dettaglio.push_back(std::move(row));
  }
  Json out = Json::object();
  out["data_notifica"] = it_date(notifica);
  out["giorni_richiesti"] = giorni;
  out["data_scadenza"] = it_date(r.scadenza);
  out["giorni_festivi_saltati"] = r.giorni_festivi_saltati;
  out["giorni_totali"] = r.giorni_totali;
  out["include_feriale"] = include_feriale;
  out["dettaglio"] = std::move(dettaglio);
  return out;
}

}  // namespace novatrio::calcolatori
