#pragma once
// What the import tests share: uploading a file to an import route (and
// following its job to the end) and counting what the database then holds.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "jobs_support.h"

namespace import_test {

// The import runs as a job: its answer is the job's end (jobs_support.h).
inline testkit::Reply upload(testkit::Client& c, const std::string& route, const std::string& data,
                             const std::string& filename = "export.xml") {
  return apptest::answer_after_job(c, c.post_multipart(route, {}, {{"file", filename, "text/xml", data}}));
}

inline std::int64_t count(apptest::AppFixture& f, const std::string& sql) {
  auto db = f.db();
  return db.scalar<std::int64_t>(sql);
}

// Rows of every table an import writes.
inline std::int64_t stored_rows(apptest::AppFixture& f) {
  return count(f,
               "SELECT (SELECT COUNT(*) FROM persone) + (SELECT COUNT(*) FROM pratiche) + "
               "(SELECT COUNT(*) FROM pratica_clienti) + (SELECT COUNT(*) FROM pratica_controparti) + "
               "(SELECT COUNT(*) FROM documenti_onorari) + (SELECT COUNT(*) FROM log_operazioni)");
}

// Makes the next insert into `table` fail once `condition` holds for the new
// row: a database failure in the middle of an import.
inline void fail_inserts(apptest::AppFixture& f, const std::string& table, const std::string& condition) {
  auto db = f.db();
  db.exec("CREATE TRIGGER fail_import BEFORE INSERT ON " + table + " WHEN " + condition +
          " BEGIN SELECT RAISE(ABORT, 'guasto simulato'); END");
  db.commit();
}

// Hostile XML: entity tricks from tests/fixtures/xml-attacks, and the
// shapes too large for a fixture made here (deep nesting, a huge attribute,
// a huge text inside an invoice).
struct HostileXml {
  std::string name;
  std::string bytes;
  bool declares_entities;
};

inline std::vector<HostileXml> hostile_xml() {
  std::vector<HostileXml> out;
  for (const auto& entry : std::filesystem::directory_iterator(testkit::own_fixtures_dir() / "xml-attacks")) {
    std::string bytes = testkit::read_file(entry.path());
    out.push_back({entry.path().filename().string(), bytes, bytes.find("<!ENTITY") != std::string::npos});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  out.push_back({"deep_nesting.xml", "<anagrafica>" + deep + "</anagrafica>", false});
  out.push_back({"huge_attribute.xml",
                 "<anagrafica><nota testo=\"" + std::string(4u << 20, 'x') + "\"/></anagrafica>", false});
  out.push_back({"huge_text_in_invoice.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:FatturaElettronica versione=\"FPR12\" "
                 "xmlns:p=\"http://ivaservizi.agenziaentrate.gov.it/docs/xsd/fatture/v1.2\"><FatturaElettronicaBody>"
                 "<DatiGenerali><DatiGeneraliDocumento><Causale>" +
                     std::string(2u << 20, 'C') +
                     "</Causale></DatiGeneraliDocumento></DatiGenerali></FatturaElettronicaBody></p:FatturaElettronica>",
                 false});
  return out;
}

}  // namespace import_test
