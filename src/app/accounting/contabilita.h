#pragma once
// The accounting settings row, its readiness flag and the readable number
// of a fee document.
#include <string>
#include <string_view>

#include "app/core/config/settings.h"
#include "app/accounting/models_contabilita.h"
#include "platform/sql/db.h"

namespace novatrio {

struct App;

// "3/2025"; the year of data_documento when anno is empty; "7" without a
// year; "" without a number.
std::string numero_per_anno(const DocumentoOnorario& d);

// The settings row with the lowest id; on a database without one, inserts it
// with the default percentages 15.00 / 4.00 / 22.00 / 20.00, regime
// ordinario, an empty heading and `pec_intake` as the PEC intake address,
// and commits at once.
ImpostazioniContabilita get_or_create_impostazioni(platform::sql::Session& db,
                                                   std::string_view pec_intake = config::kSdiPecIntakeDefault);
// The same with the installation's configured intake address.
ImpostazioniContabilita get_or_create_impostazioni(const App& app, platform::sql::Session& db);

// The settings row if there is one; never creates it.
std::optional<ImpostazioniContabilita> first_impostazioni(platform::sql::Session& db);

// Home-page flag: the settings row exists and holds the heading, the four
// default percentages, the fee-note footer, the holder, the address, the
// contacts, the tax data and the intake address.
bool contabilita_ok(const ImpostazioniContabilita& s);
bool contabilita_ok(platform::sql::Session& db);

}  // namespace novatrio
