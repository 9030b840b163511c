#pragma once
// Helpers the fee-note and invoice tests share: amounts, page text, the PDF's
// text and the records they set up.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app_fixture.h"

namespace contabilita_test {

using platform::money::Decimal;

inline Decimal D(const char* text) { return *Decimal::parse(text); }
inline std::string dec(const std::optional<Decimal>& d) { return d ? d->to_fixed(2) : "null"; }
inline bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// What the pages print for a text (autoescape).
inline std::string esc(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The value attribute of the form input called `name`.
inline std::string input_value(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("name=\"" + name + "\"[^>]*?value=\"([^\"]*)\""))) return "<missing>";
  return m[1];
}

// The message of the fee-note form's top alert; empty when there is none.
inline std::string form_error(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("id=\"form-error\">([^<]*)<"))) return {};
  return m[1];
}

// The message shown under the form field `name`, "<none>" when there is
// none; and whether the field is marked invalid.
inline std::string field_error(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("id=\"f-" + name + "-errore\">([^<]*)<"))) return "<none>";
  return m[1];
}
inline bool marked_invalid(const std::string& body, const std::string& name) {
  return std::regex_search(body, std::regex("<(input|select)[^>]*class=\"[^\"]*is-invalid[^\"]*\"[^>]*name=\"" + name +
                                            "\""));
}

// The text of a PDF through pdftotext; empty when it cannot be read.
inline std::string pdf_text(const std::string& pdf, const std::filesystem::path& dir) {
  auto in = dir / "p.pdf", out = dir / "p.txt";
  std::ofstream(in, std::ios::binary) << pdf;
  std::string cmd = "pdftotext -layout '" + in.string() + "' '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream t(out);
  return std::string(std::istreambuf_iterator<char>(t), {});
}

inline std::int64_t insert_persona(apptest::AppFixture& f, const std::string& cognome, const std::string& nome,
                                   bool cliente = true, std::optional<std::string> email = {}) {
  novatrio::Persona p;
  p.cognome = cognome;
  p.nome = nome;
  p.is_cliente = cliente;
  p.email = email;
  auto db = f.db();
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

// Stores `d` as it is, of kind `tipo` and a draft unless it says otherwise.
inline std::int64_t insert_documento(apptest::AppFixture& f, novatrio::DocumentoOnorario d, const char* tipo) {
  if (d.tipo.empty()) d.tipo = tipo;
  if (d.stato.empty()) d.stato = novatrio::documento_stato::bozza;
  auto db = f.db();
  novatrio::documenti_onorari_table().insert(db, d);
  db.commit();
  return d.id;
}

}  // namespace contabilita_test
