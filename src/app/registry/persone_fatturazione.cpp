#include "app/registry/persone_fatturazione.h"

#include "platform/util/countries.h"
#include "platform/util/text.h"

namespace novatrio {

namespace {

using platform::util::ascii_upper;
using platform::util::trim;

// Upper-cased letters and digits of exactly `n` characters.
bool code_of(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string cleaned(const std::optional<std::string>& v) { return ascii_upper(trim(v.value_or(""))); }

}  // namespace

void apply_nazione(Persona& p, const platform::web::Request& req) {
  auto raw = req.form_value("nazione");
  if (!raw) return;
  std::string code = ascii_upper(trim(*raw));
  p.nazione = code.empty() ? "IT" : code;
}

std::vector<FieldError> billing_field_errors(const Persona& p) {
  std::vector<FieldError> out;
  const bool pa = p.natura == natura::pa;
  if (!platform::util::is_iso_country(p.nazione))
    out.push_back({"nazione",
                   "Nazione non valida: indica il codice del paese di due lettere (ISO 3166), ad esempio IT, FR, DE."});
  // Office codes reach Italian public offices only: abroad no file could go.
  else if (pa && p.nazione != "IT")
    out.push_back({"nazione", "Una pubblica amministrazione ha Nazione IT: per un ente pubblico estero scegli la "
                              "natura «Privato»."});
  if (std::string sdi = cleaned(p.fatt_sdi); !sdi.empty() && !code_of(sdi, 7) && !(pa && code_of(sdi, 6)))
    out.push_back({"fatt_sdi",
                   pa ? "Codice destinatario non valido: per una pubblica amministrazione è il codice univoco "
                        "ufficio di 6 lettere o cifre (7 per i destinatari privati)."
                      : "Codice destinatario non valido: deve essere di 7 lettere o cifre. Un codice di 6 è quello "
                        "di un ufficio pubblico: scegli la natura «Pubblica amministrazione»."});
  if (std::string cuu = cleaned(p.fatt_cuu); !cuu.empty() && !code_of(cuu, 6))
    out.push_back({"fatt_cuu", "Codice univoco ufficio non valido: deve essere di 6 lettere o cifre."});
  return out;
}

}  // namespace novatrio
