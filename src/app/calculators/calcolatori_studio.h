#pragma once
// Court fee, a quick legal-fee estimate and the simplified tax code.
#include <optional>
#include <string>
#include <vector>

#include "app/calculators/calcolatori_tempo.h"

namespace novatrio::calcolatori {

// A court-fee bracket: values up to and including `max` (none: no bound).
struct Scaglione {
  std::optional<double> max;
  int importo = 0;
};

// The brackets of "civile" or "lavoro"; any other kind gets the civil ones.
const std::vector<Scaglione>& contributo_unificato(const std::string& tipo_causa);
const Scaglione& scaglione_contributo(double valore_causa, const std::string& tipo_causa);
// The reply; the unbounded `max` is JSON null.
Json risposta_contributo(double valore_causa, const std::string& tipo_causa);

double percentuale_fase(const std::string& fase);             // 0.05 for an unknown phase
double moltiplicatore_scaglione(const std::string& scaglione);  // 1.0 for an unknown level

struct SpeseLegali {
  double compenso = 0, spese_forfettarie = 0, cpa = 0, imponibile = 0, iva = 0, totale = 0;
};
SpeseLegali calcola_spese_legali(double valore_causa, const std::string& fase, const std::string& scaglione);
Json risposta_spese_legali(double valore_causa, const std::string& fase, const std::string& scaglione);

// Three letters of a surname (nome=false) or first name (nome=true), UTF-8,
// upper-cased with the full Unicode mapping.
std::string codifica_nome_cognome(const std::string& testo, bool nome);
// Simplified: no municipality lookup, check character always "X".
// CalcoloError 500 when data_nascita is not "YYYY-MM-DD".
std::string calcola_codice_fiscale(const std::string& cognome, const std::string& nome, const std::string& sesso,
                                   const std::string& data_nascita, const std::string& comune_nascita);
Json risposta_codice_fiscale(const std::string& cognome, const std::string& nome, const std::string& sesso,
                             const std::string& data_nascita, const std::string& comune_nascita);

}  // namespace novatrio::calcolatori
