#include "app/einvoice/fatturapa.h"

#include "app/einvoice/models_fatturapa.h"
#include "app/einvoice/fatturapa_detail.h"
#include "platform/util/text.h"

namespace novatrio::fatturapa {

namespace {

constexpr const char* kErrorPrefix = "Errore nella generazione XML: ";

// Validation errors pass as they are; any other failure is one of the
// builder's own, with the prefix.
template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const FatturaElettronicaError&) {
    throw;
  } catch (const std::exception& e) {
    throw FatturaElettronicaError(kErrorPrefix + std::string(e.what()));
  }
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// File names travel in mail and HTTP headers: letters and digits only.
std::string name_part(std::string_view s, char replacement) {
  std::string out;
  for (char c : s) {
    if (is_alnum(c)) {
      out += c;
    } else if (replacement) {
      out += replacement;
    }
  }
  return out;
}

}  // namespace

std::string format_decimal(const std::optional<Decimal>& value) {
  return value ? value->to_fixed(2, platform::money::Rounding::HalfEven) : "0.00";
}

std::string format_date(const std::optional<Date>& date, Date today) {
  return platform::util::to_iso(date.value_or(today));
}

const char* modalita_pagamento(const std::optional<std::string>& metodo) {
  const std::string text = platform::util::ascii_lower(metodo.value_or(""));
  auto has = [&](const char* fragment) { return text.find(fragment) != std::string::npos; };
  if (has("bonifico")) return "MP05";
  if (has("contant")) return "MP01";
  if (has("carta") || has("bancomat")) return "MP08";
  if (has("assegno")) return "MP02";
  return "MP05";
}

std::string create_fatturapa_xml(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                                 const ImpostazioniContabilita& settings, const BuildOptions& options) {
  return guarded([&] {
    Date today = options.today.value_or(platform::util::local_today());
    detail::Dati dati = detail::check_fatturapa(documento, cliente, settings, today, options.fattura_collegata);
    return detail::write_fatturapa(dati, documento, settings, options.progressivo, today);
  });
}

std::optional<Refusal> fatturapa_refusal(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                                         const ImpostazioniContabilita& settings,
                                         const DocumentoOnorario* fattura_collegata) {
  try {
    detail::check_fatturapa(documento, cliente, settings, platform::util::local_today(), fattura_collegata);
  } catch (const FatturaElettronicaValidationError& e) {
    return Refusal{e.what(), e.subject()};
  } catch (const std::exception& e) {
    return Refusal{kErrorPrefix + std::string(e.what()), Subject::fattura};
  }
  return std::nullopt;
}

StampDuty stamp_duty(const DocumentoOnorario& d) {
  if (!d.imposta_bollo || d.imposta_bollo->sign() <= 0) return StampDuty::none;
  return d.bollo_a_carico_cliente ? StampDuty::charged_to_client : StampDuty::paid_by_office;
}

std::string format_progressivo(std::int64_t value) {
  constexpr std::int64_t kLimit = 36LL * 36 * 36 * 36 * 36;  // five characters
  if (value < 1 || value >= kLimit)
    throw FatturaElettronicaError(std::string(kErrorPrefix) + "progressivo di invio " + std::to_string(value) +
                                  " fuori dall'intervallo ammesso dal nome del file");
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(5, '0');
  for (std::size_t i = out.size(); value > 0; value /= 36) out[--i] = digits[value % 36];
  return out;
}

std::string generate_progressivo_invio(platform::sql::Session& db, Progressivo mode) {
  return format_progressivo(mode == Progressivo::take ? take_progressivo_invio(db) : peek_progressivo_invio(db));
}

std::string sdi_filename(std::string_view id_codice, std::string_view progressivo) {
  std::string p = name_part(progressivo, 0);
  if (p.size() < 5) p.insert(0, 5 - p.size(), '0');
  return "IT" + name_part(id_codice, 0) + "_" + p + ".xml";
}

std::string xml_download_filename(const DocumentoOnorario& d, const ImpostazioniContabilita& s, Date today) {
  auto filled = [](const std::optional<std::string>& v) {
    return v ? std::string(platform::util::trim(*v)) : std::string();
  };
  std::string id = filled(s.partita_iva);
  if (id.empty()) id = filled(s.codice_fiscale);
  if (id.empty()) id = "SENZAID";
  std::int64_t year = d.anno ? *d.anno : d.data_documento ? d.data_documento->year() : today.year();
  return "IT_" + name_part(id, '_') + "_FPR_" + std::to_string(d.numero.value_or(d.id)) + "-" + std::to_string(year) +
         ".xml";
}

std::optional<DocumentoOnorario> fattura_collegata(platform::sql::Session& db, const DocumentoOnorario& documento) {
  if (documento.tipo != documento_tipo::nota_credito || !documento.documento_origine_id) return std::nullopt;
  return documenti_onorari_table().get(db, *documento.documento_origine_id);
}

FatturaPAFile build_fatturapa_file(platform::sql::Session& db, const DocumentoOnorario& documento,
                                   const ImpostazioniContabilita& settings, Progressivo mode) {
  return guarded([&] {
    std::optional<Persona> cliente;
    if (documento.persona_id) cliente = persone_table().get(db, *documento.persona_id);
    const auto collegata = fattura_collegata(db, documento);
    Date today = platform::util::local_today();
    // Checked before the progressive is taken: a refused invoice uses none.
    detail::Dati dati = detail::check_fatturapa(documento, cliente, settings, today, collegata ? &*collegata : nullptr);
    FatturaPAFile file;
    file.progressivo = generate_progressivo_invio(db, mode);
    file.xml = detail::write_fatturapa(dati, documento, settings, file.progressivo, today);
    file.filename = sdi_filename(dati.studio.id_codice, file.progressivo);
    return file;
  });
}

}  // namespace novatrio::fatturapa
