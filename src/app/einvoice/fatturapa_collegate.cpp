// A credit note's file: its kind, and the invoice it cancels named as that
// invoice's own file named it, so that the exchange system can match them.
#include "app/einvoice/fatturapa.h"
#include "app/einvoice/fatturapa_detail.h"

namespace novatrio::fatturapa::detail {

std::string numero_file(const DocumentoOnorario& d) {
  std::string out = std::to_string(d.numero.value_or(d.id));
  if (d.anno) out += "/" + std::to_string(*d.anno);
  return out;
}

void check_collegata(const DocumentoOnorario& d, const DocumentoOnorario* fattura, Date today, Dati& out) {
  if (d.tipo != documento_tipo::nota_credito) {
    out.tipo_documento = "TD01";
    return;
  }
  out.tipo_documento = "TD04";
  if (!fattura || fattura->tipo != documento_tipo::fattura || d.documento_origine_id != fattura->id)
    throw FatturaElettronicaValidationError(
        "La nota di credito non è collegata a una fattura: emettila dalla pagina della fattura che storna.",
        Subject::fattura);
  const std::string numero = numero_file(*fattura);
  if (numero.size() > 20)
    throw FatturaElettronicaValidationError("Numero della fattura stornata supera i 20 caratteri ammessi.",
                                            Subject::fattura);
  out.collegata = FatturaCollegata{numero, format_date(fattura->data_documento, today)};
}

}  // namespace novatrio::fatturapa::detail
