#pragma once
// Interest by calendar year and procedural deadlines in working days.
// Amounts are doubles; only the JSON replies are rounded.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/util/time.h"
#include "platform/web/json.h"

namespace novatrio::calcolatori {

using platform::Json;
using platform::util::Date;

// A calculation refused with a status and a message for the reply's `error`.
class CalcoloError : public std::runtime_error {
 public:
  CalcoloError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// To two decimals, by the exact binary value: an exact half goes to the even
// hundredth (0.125 -> 0.12), and 2.675 (stored just below) -> 2.67.
double round_half_even(double x);

// Percent a year.
const std::map<int, double>& interessi_legali();
const std::map<int, double>& tassi_bce();
inline constexpr double kInteresseLegaleDefault = 2.5;
inline constexpr double kTassoBceDefault = 4.5;
inline constexpr double kMaggiorazioneMoratoria = 8.0;

// (month, day) of the fixed public holidays.
const std::vector<std::pair<unsigned, unsigned>>& festivita_fisse();

// The last day a reply can name; a count reaching past it is refused.
Date ultima_data_rappresentabile();

// "YYYY-MM-DD" or CalcoloError 500 with the reader's message.
Date leggi_data(const std::string& text);

Date calcola_pasqua(int year);
bool is_festivo(const Date& d);
const char* giorno_settimana(const Date& d);  // "Lun" .. "Dom"

// Rate of a year for "legale", "moratorio" or anything else (the custom rate).
double tasso_anno(const std::string& tipo_interesse, int year, std::optional<double> tasso_personalizzato);

struct PeriodoInteressi {
  int anno = 0;
  Date dal, al;
  std::int64_t giorni = 0;
  double tasso = 0;
  double interesse = 0;  // unrounded
};

struct RisultatoInteressi {
  std::int64_t giorni_totali = 0;
  double interessi = 0;  // unrounded
  std::vector<PeriodoInteressi> dettaglio;
};

// The largest capital: 12 digits before the point, as amounts elsewhere.
inline constexpr double kCapitaleMassimo = 999999999999.99;

// Simple interest, one period per calendar year, divisor 36500.
// CalcoloError 400 when fine is not after inizio, when the capital is not
// within kCapitaleMassimo either way, or when the rate makes an amount
// overflow.
RisultatoInteressi calcola_interessi(double capitale, const Date& inizio, const Date& fine,
                                     const std::string& tipo_interesse, std::optional<double> tasso_personalizzato);
// The endpoint's reply from the raw form values (dates as text).
Json risposta_interessi(double capitale, const std::string& data_inizio, const std::string& data_fine,
                        const std::string& tipo_interesse, std::optional<double> tasso_personalizzato);

struct GiornoTermine {
  Date data;
  bool festivo = false;  // skipped
  bool conta = false;    // counted
};

struct RisultatoTermine {
  Date scadenza;
  std::int64_t giorni_festivi_saltati = 0;
  std::int64_t giorni_totali = 0;
  std::vector<GiornoTermine> dettaglio;  // the first kMaxDettaglio days examined
};
inline constexpr std::size_t kMaxDettaglio = 100;

// The giorni-th working day after the notification. CalcoloError 500 when
// the count would pass the last representable date.
RisultatoTermine calcola_termine(const Date& notifica, std::int64_t giorni, bool include_feriale);
Json risposta_termine(const std::string& data_notifica, std::int64_t giorni, bool include_feriale);

}  // namespace novatrio::calcolatori
