// The three imports check and resolve without the write lock, then write
// in one short transaction: what the check sees holds no lock and stores
// nothing, and another user's commit between the two phases never leaves a
// duplicate or a link to nobody.
#include <gtest/gtest.h>

#include <functional>

#include "app/accounting/import_fatture.h"
#include "app/core/bulk_write.h"
#include "app/core/models.h"
#include "app/registry/import_persone.h"
#include "app/registry/import_pratiche.h"
#include "import_support.h"

namespace {

using apptest::AppFixture;
using import_test::count;
using platform::sql::Session;

// Runs `at_check_end` each time an import has checked its data (once per
// attempt), before it asks for the write lock; records the steps.
class Hook : public novatrio::Progress {
 public:
  std::function<void(int attempt)> at_check_end;
  std::vector<std::string> steps;

  void step(std::string label, std::uint64_t total, std::string) override {
    steps.push_back(label);
    checking_ = label == "Controllo dei dati";
    total_ = total;
    if (checking_) ++attempts_;
  }
  void advance(std::uint64_t done) override {
    if (checking_ && done == total_ && at_check_end) {
      checking_ = false;
      at_check_end(attempts_);
    }
  }

 private:
  bool checking_ = false;
  std::uint64_t total_ = 0;
  int attempts_ = 0;
};

void exec(AppFixture& f, const std::string& sql) {
  auto db = f.db();
  db.exec(sql);
  db.commit();
}

// The write lock is free: another connection takes it at once.
bool write_lock_free(AppFixture& f) {
  auto db = f.db();
  db.exec_script("PRAGMA busy_timeout = 0");
  bool free = true;
  try {
    db.exec_script("BEGIN IMMEDIATE; ROLLBACK;");
  } catch (const platform::sql::Error&) {
    free = false;
  }
  db.exec_script("PRAGMA busy_timeout = 30000");
  return free;
}

std::string persone_file() {
  return "<anagrafica>"
         "<persona><cognome>Rossi</cognome><codfisc>RSSMRA80A01H501U</codfisc></persona>"
         "<persona><denominazione>Alfa Srl</denominazione><piva>01234567890</piva></persona>"
         "<persona><cognome>Verdi</cognome><codfisc>VRDGPP70A01F205X</codfisc></persona>"
         "</anagrafica>";
}

std::string pratiche_file() {
  return "<pratiche>"
         "<pratica><numero>1</numero><clienti><cliente><nome>Bianchi Anna</nome></cliente></clienti>"
         "<controparti><controparte><nome>Gamma Spa</nome></controparte></controparti></pratica>"
         "<pratica><numero>2</numero><clienti><cliente><nome>Bianchi Anna</nome></cliente></clienti></pratica>"
         "</pratiche>";
}

std::string fatture_file() {
  return "<esportazione>"
         "<documento><fattura>1</fattura><numero>7</numero><data>2024-03-01</data><piedipagina/></documento>"
         "<documento><fattura>1</fattura><numero>8</numero><data>2024-03-02</data><piedipagina/></documento>"
         "</esportazione>";
}

enum class Import { persone, pratiche, fatture };

void run(AppFixture& f, Import which, novatrio::Progress& progress) {
  auto db = f.db();
  switch (which) {
    case Import::persone: novatrio::import_persone_xml(db, persone_file(), progress); return;
    case Import::pratiche: {
      auto me = novatrio::utenti_table().select_one(db, "ORDER BY id LIMIT 1");
      novatrio::import_pratiche_xml(db, *me, "p.xml", pratiche_file(), progress);
      return;
    }
    case Import::fatture: novatrio::_import_fatture_from_xml(db, fatture_file(), progress); return;
  }
}

// The admin (made at the first sign-in) and a person the practices name.
void seed(AppFixture& f) {
  f.signed_in();
  exec(f, "INSERT INTO persone (classificazione, cognome, nome) VALUES ('fisica', 'Bianchi', 'Anna')");
}

// Failing, or only looking, in the check phase: no write lock, nothing stored.
TEST(ImportPhases, TheCheckHoldsNoLockAndAFailureThereStoresNothing) {
  for (Import which : {Import::persone, Import::pratiche, Import::fatture}) {
    AppFixture f;
    seed(f);
    const auto before = import_test::stored_rows(f);
    Hook hook;
    bool lock_free = false;
    hook.at_check_end = [&](int) {
      lock_free = write_lock_free(f);
      throw std::runtime_error("interrotta");
    };
    EXPECT_THROW(run(f, which, hook), std::runtime_error);
    EXPECT_TRUE(lock_free) << static_cast<int>(which);
    EXPECT_EQ(import_test::stored_rows(f), before) << static_cast<int>(which);
    EXPECT_EQ(hook.steps, (std::vector<std::string>{"Lettura del file", "Controllo dei dati"}));
  }
}

// Another user commits between the check and the write.
TEST(ImportPhases, ACommitBetweenCheckAndWriteLeavesNoDuplicateNorDanglingLink) {
  struct Case {
    const char* name;
    Import which;
    const char* concurrent;  // committed after the first check
    int attempts;            // checks the import ran
    const char* expect;      // a query giving 1 when the outcome is right
  } cases[] = {
      {"a person takes a new tax code", Import::persone,
       "INSERT INTO persone (classificazione, cognome, cf) VALUES ('fisica', 'Altro', 'RSSMRA80A01H501U')", 2,
       "SELECT (SELECT COUNT(*) FROM persone WHERE cf = 'RSSMRA80A01H501U') = 1 AND "
       "(SELECT COUNT(*) FROM persone) = 4"},
      {"a person is given a new VAT number", Import::persone,
       "UPDATE persone SET piva = '01234567890' WHERE cognome = 'Bianchi'", 2,
       "SELECT (SELECT COUNT(*) FROM persone WHERE piva = '01234567890') = 1 AND "
       "(SELECT COUNT(*) FROM persone) = 3"},
      {"an unrelated commit", Import::persone, "INSERT INTO log_operazioni (azione, entita) VALUES ('altro', 'Altro')", 1,
       "SELECT COUNT(*) = 4 FROM persone"},
      {"a practice takes a number", Import::pratiche,
       "INSERT INTO pratiche (numero) VALUES (2)", 2,
       "SELECT (SELECT COUNT(*) FROM pratiche) = 2 AND "
       "(SELECT COUNT(*) FROM pratica_clienti l JOIN pratiche p ON p.id = l.pratica_id WHERE p.numero = 2) = 0"},
      {"a linked person is deleted", Import::pratiche, "DELETE FROM persone WHERE cognome = 'Bianchi'", 2,
       "SELECT (SELECT COUNT(*) FROM pratiche) = 2 AND (SELECT COUNT(*) FROM pratica_clienti) = 0"},
      {"a person named by the file comes in", Import::pratiche,
       "INSERT INTO persone (classificazione, denominazione) VALUES ('giuridica', 'Gamma Spa')", 2,
       "SELECT COUNT(*) = 1 FROM pratica_controparti l JOIN persone p ON p.id = l.persona_id "
       "WHERE p.denominazione = 'Gamma Spa'"},
      {"an invoice takes a number", Import::fatture,
       "INSERT INTO documenti_onorari (tipo, numero, anno, stato) VALUES ('fattura', 8, 2024, 'emessa')", 2,
       "SELECT COUNT(*) = 1 FROM documenti_onorari WHERE numero = 8 AND anno = 2024"},
  };
  for (const auto& k : cases) {
    AppFixture f;
    seed(f);
    Hook hook;
    int attempts = 0;
    hook.at_check_end = [&](int attempt) {
      attempts = attempt;
      if (attempt == 1) exec(f, k.concurrent);
    };
    EXPECT_NO_THROW(run(f, k.which, hook)) << k.name;
    EXPECT_EQ(attempts, k.attempts) << k.name;
    EXPECT_EQ(count(f, k.expect), 1) << k.name;
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0) << k.name;
  }
}

// A register that changes under every attempt: refused, nothing of the file stored.
TEST(ImportPhases, DataThatKeepsChangingIsRefusedWithNothingStored) {
  AppFixture f;
  seed(f);
  Hook hook;
  const char* const codes[] = {"RSSMRA80A01H501U", "VRDGPP70A01F205X", "ZZZZZZ00Z00Z000Z"};
  hook.at_check_end = [&](int attempt) {
    exec(f, std::string("INSERT INTO persone (classificazione, cognome, cf) VALUES ('fisica', 'Altro', '") +
                codes[attempt - 1] + "')");
    if (attempt == 3) exec(f, "UPDATE persone SET piva = '01234567890' WHERE cognome = 'Bianchi'");
  };
  try {
    run(f, Import::persone, hook);
    FAIL() << "accepted";
  } catch (const novatrio::BulkConflict& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_NE(std::string(e.what()).find("nessun dato è stato importato"), std::string::npos);
  }
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone"), 4);  // Bianchi and the three others
}

}  // namespace
