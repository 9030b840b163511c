#include "app/accounting/import_fatture.h"

#include <string>
#include <utility>
#include <vector>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/core/bulk_write.h"
#include "app/registry/import_xml.h"
#include "app/accounting/models_contabilita.h"
#include "app/core/registry.h"
#include "app/accounting/fee_calc.h"
#include "app/core/values.h"
#include "platform/sql/dialect.h"
#include "platform/util/crypto.h"
#include "platform/util/time.h"
#include "platform/web/router.h"

namespace novatrio {

namespace sql = platform::sql;
using xml_import::child_text;

namespace {

std::string trimmed(pugi::xml_node e, const char* name) { return trim(child_text(e, name)); }

// An exported amount or rate: read as the forms read them, and left empty
// when it cannot be read or does not fit its column.
std::optional<Decimal> amount(pugi::xml_node e, const char* name, Colonna column) {
  auto v = fee_calc::_to_decimal(child_text(e, name));
  if (!v || !fits_column(*v, column)) return std::nullopt;
  return v;
}

// The texts are kept as exported, not trimmed; a missing one is empty.
const std::pair<const char*, std::optional<std::string> DocumentoOnorario::*> kTexts[] = {
    {"intestazione", &DocumentoOnorario::intestazione}, {"destinatari", &DocumentoOnorario::destinatari},
    {"descrizione", &DocumentoOnorario::descrizione},   {"parametri", &DocumentoOnorario::parametri},
    {"piedipagina", &DocumentoOnorario::piedipagina},
};

// The exported fields an entry is read from, as its fingerprint covers them.
std::vector<const char*> read_fields() {
  std::vector<const char*> names = {"numero", "numero_bis", "data", "split_payment"};
  for (const auto& a : documenti::kImporti) names.push_back(a.name);
  for (const auto& r : documenti::kAliquote) names.push_back(r.name);
  for (const auto& t : kTexts) names.push_back(t.first);
  return names;
}

// The entry as exported, over every field the import reads: the same entry
// of a second upload has the same fingerprint, whatever its date says.
std::string fingerprint(pugi::xml_node e) {
  static const std::vector<const char*> names = read_fields();
  std::string text;
  for (const char* name : names) {
    std::string v = child_text(e, name);
    text.append(name).append("=").append(std::to_string(v.size())).append(":").append(v).append("\n");
  }
  return platform::util::sha256_hex(text);
}

// What the duplicate check needs: the number, the date and its year, and
// the fingerprint.
DocumentoOnorario read_key(pugi::xml_node e) {
  DocumentoOnorario d;
  d.tipo = documento_tipo::fattura;
  d.numero = platform::web::parse_int(trimmed(e, "numero"));
  d.data_documento = platform::util::parse_iso_date(trimmed(e, "data"));
  if (d.data_documento) d.anno = d.data_documento->year();
  d.impronta_import = fingerprint(e);
  return d;
}

void read_rest(pugi::xml_node e, DocumentoOnorario& d) {
  d.numero_bis = non_empty(trimmed(e, "numero_bis"));
  for (const auto& a : documenti::kImporti) d.*a.member = amount(e, a.name, Colonna::importo);
  for (const auto& r : documenti::kAliquote) d.*r.member = amount(e, r.name, Colonna::percentuale);
  d.split_payment = trimmed(e, "split_payment") == "1";
  for (const auto& [name, member] : kTexts) d.*member = child_text(e, name);
  // Paid when the footer says so; the amount collected stays empty all the same.
  d.stato = ascii_lower(*d.piedipagina).find("pagato") != std::string::npos ? documento_stato::pagata
                                                                            : documento_stato::emessa;
}

// Every `documento` below the root, in document order; iterative, so that
// the depth of a file does not reach the stack.
template <class F>
void for_each_documento(pugi::xml_node root, F&& f) {
  pugi::xml_node n = root.first_child();
  while (n && n != root) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == "documento") f(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n != root) n = n.next_sibling();
  }
}

// The invoices to store, and the key each was found new by: its number and
// year when it has both, else its fingerprint.
struct FatturePlan {
  std::vector<DocumentoOnorario*> create;
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;  // numero, anno
  std::vector<std::string> fingerprints;
  RegimeFiscale regime = RegimeFiscale::ordinario;  // the settings'
  FattureImport counts;
};

// The regime a new invoice of the form gets, the settings'; but VAT or a
// withholding is only ever computed in the ordinary regime, so an entry
// that carries either keeps it (as the upgrade decides for older invoices).
const char* regime_for(const DocumentoOnorario& d, RegimeFiscale settings) {
  return to_text(d.iva || d.ritenuta ? RegimeFiscale::ordinario : settings);
}

bool stored_before(sql::Session& db, const DocumentoOnorario& d) {
  if (d.numero && d.anno)
    return db.scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM documenti_onorari WHERE tipo = ? AND numero = ? AND anno = ?)",
        documento_tipo::fattura, *d.numero, *d.anno);
  return db.scalar<bool>("SELECT EXISTS (SELECT 1 FROM documenti_onorari WHERE tipo = ? AND impronta_import = ?)",
                         documento_tipo::fattura, *d.impronta_import);
}

// Duplicates are looked for among the invoices stored before the import
// (those of the file itself may repeat).
FatturePlan resolve(sql::Session& db, std::vector<DocumentoOnorario>& file, Progress& progress) {
  progress.step("Controllo dei dati", file.size(), "fatture");
  FatturePlan plan;
  if (auto settings = first_impostazioni(db)) plan.regime = settings->regime();
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (i % 1024 == 0) progress.advance(i);
    DocumentoOnorario& d = file[i];
    if (stored_before(db, d)) {
      ++plan.counts.skipped;
      continue;
    }
    if (d.numero && d.anno) plan.keys.emplace_back(*d.numero, *d.anno);
    else plan.fingerprints.push_back(*d.impronta_import);
    d.regime_fiscale = regime_for(d, plan.regime);
    plan.create.push_back(&d);
  }
  progress.advance(file.size());
  plan.counts.imported = static_cast<std::int64_t>(plan.create.size());
  return plan;
}

// No invoice of one of the numbers and years, or of one of the
// fingerprints, came in meanwhile.
bool still_holds(sql::Session& db, const FatturePlan& plan) {
  sql::List keys, years;
  for (auto [numero, anno] : plan.keys) {
    keys.add(std::to_string(numero) + "/" + std::to_string(anno));
    years.add(anno);
  }
  return !db.scalar<bool>("SELECT EXISTS (SELECT 1 FROM documenti_onorari WHERE tipo = ? AND " +
                              sql::in_list("anno") + " AND " +
                              sql::in_list("CAST(numero AS TEXT) || '/' || CAST(anno AS TEXT)") +
                              ") OR EXISTS (SELECT 1 FROM documenti_onorari WHERE tipo = ? AND " +
                              sql::in_list("impronta_import") + ")",
                          documento_tipo::fattura, years, keys, documento_tipo::fattura,
                          sql::List(plan.fingerprints));
}

void write(sql::Session& db, const FatturePlan& plan, Progress& progress) {
  progress.step("Scrittura nel database", plan.create.size(), "fatture");
  std::uint64_t done = 0;
  insert_rows(db, documenti_onorari_table(), plan.create, progress, done);
}

}  // namespace

FattureImport _import_fatture_from_xml(sql::Session& db, std::string_view bytes, Progress& progress) {
  progress.step("Lettura del file", bytes.size(), "byte");
  std::vector<DocumentoOnorario> file;
  {
    pugi::xml_document doc;
    xml_import::load(doc, bytes, xml_import::Encoding::declared);
    for_each_documento(doc.document_element(), [&](pugi::xml_node e) {
      if (trimmed(e, "fattura") != "1") return;
      DocumentoOnorario& d = file.emplace_back(read_key(e));
      read_rest(e, d);
    });
  }
  progress.advance(bytes.size());
  return resolve_then_write(
             db, [&](sql::Session& s) { return resolve(s, file, progress); }, still_holds,
             [&](sql::Session& s, const FatturePlan& plan) { write(s, plan, progress); })
      .counts;
}

}  // namespace novatrio
