#pragma once
// Invoices: the route group of their pages, and the e-mailing of a fee
// document's PDF that fee notes and invoices share.
#include <string>

#include "app/models_contabilita.h"
#include "platform/sql/db.h"
#include "platform/web/router.h"

namespace novatrio {

struct App;

// The 500 detail of the e-mail routes without a PDF converter.
extern const char* const kEmailPdfUnavailable;

// Renders `template_name` to PDF and mails it to the document's client
// through send_documento_email. Throws HttpError: 500 kEmailPdfUnavailable
// without a converter, 400 when the client is missing or has no e-mail
// address, 500 with the mail service's error text.
void send_documento_pdf(App& app, platform::sql::Session& db, const DocumentoOnorario& d,
                        const std::string& template_name, const std::string& tipo_documento,
                        const std::string& numero_documento, const std::string& pdf_filename);

// List, forms with calculate and save, detail, PDF, delete and e-mail under
// /contabilita/fatture.
void mount_contabilita_fatture(platform::web::Router& router, App& app);

}  // namespace novatrio
