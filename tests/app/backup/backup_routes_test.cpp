// Backups of the running server: the JSON routes, the download, the page,
// the start-up backup, and backup and restore while requests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app/backup/backup.h"
#include "app_fixture.h"
#include "jobs_support.h"
#include "platform/http/form.h"
#include "platform/zip/zip.h"

using apptest::add_colleague;
using apptest::AppFixture;
using apptest::kColleague;
using apptest::kColleaguePassword;
using apptest::new_pratica;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Json;

namespace {

// A backup or a restore runs as a job: the answer is the job's own.
Json post(testkit::Client& c, const std::string& target) {
  auto r = c.request("POST", target);
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  return r.status == 200 ? apptest::script_job_result(c, r.json()) : Json();
}

std::string backup_now(testkit::Client& c) {
  Json j = post(c, "/tools/backup-now");
  EXPECT_EQ(j["ok"], true) << j.dump();
  std::string msg = j.value("message", "");
  const std::string prefix = "Backup completato. File creato in: ";
  EXPECT_TRUE(msg.starts_with(prefix)) << msg;
  return fs::path(msg.substr(prefix.size())).filename().string();
}

void exec(AppFixture& f, const std::string& sql) {
  auto s = f.db();
  s.exec_script(sql);
}

// Rows a writer committed, each with the moment it asked for its session
// and the moment its commit returned.
struct Written {
  std::int64_t n;
  Clock::time_point asked, committed;
};

// Writers inserting (w, n) into prova, each transaction its own session.
class Writers {
 public:
  Writers(AppFixture& f, int count) : rows_(static_cast<std::size_t>(count)) {
    for (int w = 0; w < count; ++w)
      threads_.emplace_back([this, &f, w] {
        for (std::int64_t n = 1; !stop_; ++n) {
          auto asked = Clock::now();
          try {
            auto s = f.db();
            s.exec("INSERT INTO prova (w, n) VALUES (?, ?)", w, n);
            s.commit();
            std::lock_guard lk(mu_);
            rows_[static_cast<std::size_t>(w)].push_back({n, asked, Clock::now()});
          } catch (const std::exception& e) {
            std::lock_guard lk(mu_);
            errors_.push_back(e.what());
          }
        }
      });
  }
  ~Writers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  void wait_for(std::size_t per_writer) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (std::all_of(rows_.begin(), rows_.end(), [&](const auto& r) { return r.size() >= per_writer; })) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::vector<Written>> rows() {
    std::lock_guard lk(mu_);
    return rows_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<Written>> rows_;
  std::vector<std::string> errors_;
  std::vector<std::thread> threads_;
};

std::set<std::pair<std::int64_t, std::int64_t>> stored_rows(platform::sql::Session& s) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& r : s.query("SELECT w, n FROM prova")) out.insert({r.get<std::int64_t>(0), r.get<std::int64_t>(1)});
  return out;
}

TEST(BackupRoutes, AnswerInTheirJsonShape) {
  AppFixture f;
  auto c = f.signed_in();
  EXPECT_EQ(post(c, "/tools/restore-now"), Json({{"ok", false}, {"error", "Nessun file di backup disponibile."}}));

  std::string name = backup_now(c);
  EXPECT_TRUE(fs::exists(f.app->settings.work_dir / "backups" / name));
  auto list = c.get("/tools/list-backups");
  ASSERT_EQ(list.status, 200);
  Json j = list.json();
  ASSERT_EQ(j["ok"], true);
  ASSERT_EQ(j["backups"].size(), 1u);
  const Json& entry = j["backups"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "mtime", "label"}));
  EXPECT_EQ(entry["filename"], name);
  EXPECT_EQ(entry["label"], name + " (" + entry["mtime"].get<std::string>().substr(0, 16) + ")");

  for (const std::string bad : {"../novatrio.db", "/etc/passwd"})
    EXPECT_EQ(post(c, "/tools/restore-now?filename=" + platform::http::percent_encode(bad)),
              Json({{"ok", false}, {"error", "File di backup non valido: " + bad}}))
        << bad;

  auto anonymous = f.client();
  auto r = anonymous.request("POST", "/tools/backup-now");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/login");
  EXPECT_EQ(anonymous.get("/tools/list-backups").status, 303);
}

TEST(BackupRoutes, OnlyAdministratorsRestoreAndDownload) {
  AppFixture f;
  add_colleague(f);
  auto admin = f.signed_in();
  auto colleague = f.signed_in(kColleague, kColleaguePassword);
  std::string name = backup_now(colleague);  // open to every signed-in user
  EXPECT_EQ(colleague.get("/tools/list-backups").json()["ok"], true);
  fs::path since = f.app->settings.attachments_dir / "dopo.txt";
  std::ofstream(since) << "made after the backup";

  for (const std::string& target : {std::string("/tools/restore-now"), "/tools/restore-now?filename=" + name})
    EXPECT_EQ(post(colleague, target),
              Json({{"ok", false}, {"error", "Solo un amministratore può ripristinare un backup."}}));
  EXPECT_TRUE(fs::exists(since));

  const std::string url = "/tools/download-backup?filename=" + name;
  EXPECT_EQ(colleague.get(url).status, 403);
  EXPECT_EQ(f.client().get(url).status, 303);
  auto r = admin.get(url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_NE(r.header("content-disposition").value_or("").find(name), std::string::npos);
  EXPECT_EQ(r.body, testkit::read_file(f.app->settings.work_dir / "backups" / name));
  for (const std::string bad : {"../novatrio.db", "missing.zip", "../config/app.yaml"})
    EXPECT_EQ(admin.get("/tools/download-backup?filename=" + platform::http::percent_encode(bad)).status, 404) << bad;

  // The administrator's restore goes through: what came after the backup is gone.
  Json done = post(admin, "/tools/restore-now?filename=" + name);
  EXPECT_EQ(done, Json({{"ok", true},
                        {"message", "Ripristino completato dal backup '" + name +
                                        "'. È consigliato chiudere e riaprire Novatrio."}}));
  EXPECT_FALSE(fs::exists(since));
  EXPECT_TRUE(fs::exists(f.app->settings.work_dir / "backups" / name));
}

TEST(BackupRoutes, TheArchiveHoldsEveryCommittedRowWhileEightWritersInsert) {
  AppFixture f;
  exec(f, "CREATE TABLE prova (id INTEGER PRIMARY KEY, w INTEGER, n INTEGER)");
  auto c = f.signed_in();
  Writers writers(f, 8);
  writers.wait_for(20);
  auto before = writers.rows();  // committed before the backup began
  std::string name = backup_now(c);
  writers.wait_for(before[0].size() + 20);  // and they went on meanwhile
  writers.stop();
  EXPECT_TRUE(writers.errors().empty()) << writers.errors().front();

  auto archive = platform::zip::Reader::open_file(f.app->settings.work_dir / "backups" / name);
  for (const char* journal : {"novatrio.db-wal", "novatrio.db-shm", "novatrio.db-journal"})
    EXPECT_FALSE(archive.find(journal)) << journal;
  EXPECT_TRUE(archive.find("config/app.yaml"));
  auto db_entry = archive.find("novatrio.db");
  ASSERT_TRUE(db_entry);
  testkit::TempDir out;
  archive.extract(*db_entry, out.path() / "copia.db", 1ull << 32);
  platform::sql::Pool copy((out.path() / "copia.db").string());
  auto s = copy.session();
  EXPECT_EQ(s.scalar<std::string>("PRAGMA integrity_check"), "ok");
  auto stored = stored_rows(s);
  std::size_t expected = 0;
  for (std::size_t w = 0; w < before.size(); ++w)
    for (const auto& row : before[w]) {
      ++expected;
      EXPECT_TRUE(stored.count({static_cast<std::int64_t>(w), row.n})) << "writer " << w << " row " << row.n;
    }
  EXPECT_GE(stored.size(), expected);
}

TEST(BackupRoutes, RestoreUnderLoadServesExactlyTheArchivedState) {
  AppFixture f;
  exec(f, "CREATE TABLE prova (id INTEGER PRIMARY KEY, w INTEGER, n INTEGER)");
  exec(f, "INSERT INTO prova (w, n) VALUES (-1, 1), (-1, 2)");
  auto c = f.signed_in();
  ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Archiviata"}}).status, 303);
  std::string name = backup_now(c);
  ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Successiva"}}).status, 303);

  Writers writers(f, 8);
  std::atomic<bool> reading{true};
  std::vector<int> statuses;
  std::thread reader([&] {
    auto rc = f.signed_in();
    while (reading) statuses.push_back(rc.get("/persone").status);
  });
  writers.wait_for(20);
  auto asked_at = Clock::now();
  Json reply = post(c, "/tools/restore-now?filename=" + name);
  auto answered_at = Clock::now();
  // The very next page shows the archived state, not a 503.
  auto page = c.get("/persone");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Archiviata"), std::string::npos);
  EXPECT_EQ(page.body.find("Successiva"), std::string::npos);
  writers.wait_for(writers.rows()[0].size() + 20);
  writers.stop();
  reading = false;
  reader.join();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(writers.errors().empty()) << writers.errors().front();
  EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 200; }));

  auto s = f.db();
  EXPECT_EQ(s.scalar<std::string>("PRAGMA integrity_check"), "ok");
  auto stored = stored_rows(s);
  EXPECT_TRUE(stored.count({-1, 1}) && stored.count({-1, 2}));
  auto rows = writers.rows();
  std::size_t gone = 0, kept = 0;
  for (std::size_t w = 0; w < rows.size(); ++w)
    for (const auto& row : rows[w]) {
      bool there = stored.count({static_cast<std::int64_t>(w), row.n}) > 0;
      if (row.committed < asked_at) {
        EXPECT_FALSE(there) << "row committed before the restore survived it";
        ++gone;
      } else if (row.asked > answered_at) {
        EXPECT_TRUE(there) << "row written after the restore was lost";
        ++kept;
      }
    }
  EXPECT_GT(gone, 0u);
  EXPECT_GT(kept, 0u);
}

TEST(BackupRoutes, ARestoreNeverMovesTheTransmissionCounterBack) {
  struct Case {
    const char* label;
    std::optional<int> archived, live;
    int expected;
  } cases[] = {
      {"live is higher", 3, 7, 7},
      {"archive is higher", 9, 5, 9},
      {"archive has none", std::nullopt, 4, 4},
  };
  for (const auto& k : cases) {
    AppFixture f;
    auto c = f.signed_in();
    auto set = [&](std::optional<int> v) {
      if (v) exec(f, "INSERT OR REPLACE INTO fatturapa_progressivo (id, ultimo_progressivo) VALUES (1, " +
                         std::to_string(*v) + ")");
    };
    set(k.archived);
    std::string name = backup_now(c);
    set(k.live);
    ASSERT_EQ(post(c, "/tools/restore-now?filename=" + name)["ok"], true) << k.label;
    auto s = f.db();
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT ultimo_progressivo FROM fatturapa_progressivo WHERE id = 1"), k.expected)
        << k.label;
  }
}

// A copy of `archive` as `name` beside it, its database entry replaced by
// `db` (left out when none).
void replace_database(const fs::path& archive, const std::string& name, const std::optional<std::string>& db) {
  auto in = platform::zip::Reader::open_file(archive);
  auto out = platform::zip::Writer::to_file(archive.parent_path() / name);
  for (std::size_t i = 0; i < in.entries().size(); ++i)
    if (in.entries()[i].name != "novatrio.db") out.copy(in, i);
  if (db) out.add("novatrio.db", *db);
  out.finish();
}

std::string database_bytes(const fs::path& archive) {
  auto r = platform::zip::Reader::open_file(archive);
  return r.read("novatrio.db", 1ull << 30);
}

// Every file of the work folder but the archives and the live database's
// own files, with its content.
std::map<std::string, std::string> work_files(const fs::path& work) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(work)) {
    const std::string rel = e.path().lexically_relative(work).generic_string();
    if (!e.is_regular_file() || rel.starts_with("backups/") || rel.starts_with("novatrio.db")) continue;
    out[rel] = testkit::read_file(e.path());
  }
  return out;
}

std::vector<std::string> persone_cognomi(AppFixture& f) {
  std::vector<std::string> out;
  auto s = f.db();
  for (const auto& r : s.query("SELECT cognome FROM persone ORDER BY id")) out.push_back(r.get<std::string>(0));
  return out;
}

TEST(BackupRoutes, AnArchiveWhoseDatabaseCannotServeIsRefusedAndNothingMoves) {
  AppFixture f;
  auto c = f.signed_in();
  ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Archiviata"}}).status, 303);
  const fs::path backups = f.app->settings.work_dir / "backups";
  const fs::path good = backups / backup_now(c);
  const std::string db = database_bytes(good);
  ASSERT_GT(db.size(), 8192u);
  std::string other;
  {
    testkit::TempDir t;
    platform::sql::Pool p((t.path() / "altro.db").string());
    auto s = p.session();
    s.exec("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)");
    s.exec("INSERT INTO moz_places (url) VALUES ('https://example.org')");
    s.commit();
    s = {};
    p.dispose();
    other = testkit::read_file(t.path() / "altro.db");
  }
  std::string no_password_column = db;
  {
    testkit::TempDir t;
    std::ofstream(t.path() / "n.db", std::ios::binary) << db;
    platform::sql::Pool p((t.path() / "n.db").string());
    auto s = p.session();
    s.exec("ALTER TABLE utenti DROP COLUMN password_hash");
    s.commit();
    s = {};
    p.dispose();
    no_password_column = testkit::read_file(t.path() / "n.db");
  }
  ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Corrente"}}).status, 303);
  const std::string unchanged = ". La cartella di lavoro non è stata modificata.";
  struct Case {
    const char* label;
    std::optional<std::string> database;
    std::string error;  // the message's start after "Backup non ripristinato: "
  } cases[] = {
      {"cut short", db.substr(0, db.size() / 2), "il database novatrio.db nell'archivio è danneggiato ("},
      {"another program's", other, "novatrio.db nell'archivio non è un database di Novatrio (manca la tabella utenti)"},
      {"ours without a column sign-in needs", no_password_column,
       "novatrio.db nell'archivio non è un database di Novatrio (la tabella utenti non ha la colonna password_hash)"},
      {"not a database", std::string(20000, 'x'), "novatrio.db nell'archivio non è un database leggibile ("},
      {"empty file", std::string(), "novatrio.db nell'archivio non è un database di Novatrio (manca la tabella utenti)"},
      {"no database at all", std::nullopt, "l'archivio non contiene il database (novatrio.db)"},
  };
  int restored = 0;
  f.app->restore_completed_hooks.push_back([&] { ++restored; });
  const auto before = work_files(f.app->settings.work_dir);
  for (const auto& k : cases) {
    replace_database(good, "guasto.zip", k.database);
    Json j = post(c, "/tools/restore-now?filename=guasto.zip");
    EXPECT_EQ(j["ok"], false) << k.label;
    const std::string error = j.value("error", "");
    EXPECT_TRUE(error.starts_with("Backup non ripristinato: " + k.error)) << k.label << ": " << error;
    EXPECT_TRUE(error.ends_with(unchanged)) << k.label << ": " << error;
    EXPECT_EQ(work_files(f.app->settings.work_dir), before) << k.label;
    EXPECT_EQ(persone_cognomi(f), (std::vector<std::string>{"Archiviata", "Corrente"})) << k.label;
    EXPECT_EQ(f.client().get("/api/v1/health").status, 200) << k.label;
    auto page = c.get("/persone");
    EXPECT_EQ(page.status, 200) << k.label;
    EXPECT_NE(page.body.find("Corrente"), std::string::npos) << k.label;
    for (const auto& e : fs::directory_iterator(f.app->settings.work_dir.parent_path()))
      EXPECT_EQ(e.path().filename().string().find("_RESTORE_"), std::string::npos) << k.label << ": " << e.path();
    for (const auto& e : fs::directory_iterator(f.app->settings.work_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".novatrio-restore-")) << k.label << ": " << e.path();
  }
  EXPECT_EQ(restored, 0);
  // The archive the damaged ones were made from still goes through.
  ASSERT_EQ(post(c, "/tools/restore-now?filename=" + good.filename().string())["ok"], true);
  EXPECT_EQ(persone_cognomi(f), (std::vector<std::string>{"Archiviata"}));
  EXPECT_EQ(restored, 1);
}

TEST(BackupRoutes, ABurstOfBackupsOnDemandLeavesTheEarlierRestorePoints) {
  AppFixture f;
  add_colleague(f);
  const fs::path backups = f.app->settings.work_dir / "backups";
  fs::create_directories(backups);
  // Thirty restore points: two of this morning, one for each of the 28 days before.
  std::vector<std::string> earlier;
  auto plant = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(backups / name) << "archive";
    fs::last_write_time(backups / name, fs::file_time_type::clock::now() - age);
    earlier.push_back(name);
  };
  plant("stamattina-1.zip", 2h);
  plant("stamattina-2.zip", 3h);
  for (int d = 1; d <= 28; ++d) plant("giorno-" + std::to_string(d) + ".zip", std::chrono::hours(24 * d + 1));

  auto colleague = f.signed_in(kColleague, kColleaguePassword);
  int made = 0, refused = 0;
  for (int i = 0; i < 30; ++i) {
    Json j = post(colleague, "/tools/backup-now");
    if (j["ok"] == true) {
      ++made;
    } else {
      ++refused;
      EXPECT_EQ(j["error"], "Hai già creato 6 backup nell'ultima ora: riprova più tardi.");
    }
  }
  EXPECT_EQ(made, 6);
  EXPECT_EQ(refused, 24);
  for (const auto& name : earlier) EXPECT_TRUE(fs::exists(backups / name)) << name;
  // The limit is the user's own: a colleague's burst does not stop the administrator.
  auto admin = f.signed_in();
  backup_now(admin);
  for (const auto& name : earlier) EXPECT_TRUE(fs::exists(backups / name)) << name;
}

TEST(BackupRoutes, AfterARestoreNewRecordsGetIdsTheReplacedDatabaseNeverUsed) {
  AppFixture f;
  auto c = f.signed_in();
  int restored = 0;
  f.app->restore_completed_hooks.push_back([&] { ++restored; });
  ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Archiviata"}}).status, 303);
  new_pratica(f, 1);
  std::string name = backup_now(c);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Dopo"}}).status, 303);
  for (int n = 2; n <= 5; ++n) new_pratica(f, n);
  exec(f, "DELETE FROM persone WHERE id > 4");  // the highest ids used need not be there any more
  exec(f, "DELETE FROM pratiche WHERE id > 3");

  ASSERT_EQ(post(c, "/tools/restore-now?filename=" + name)["ok"], true);
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(persone_cognomi(f), (std::vector<std::string>{"Archiviata"}));
  ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Nuova"}}).status, 303);
  auto s = f.db();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT id FROM persone WHERE cognome = 'Nuova'"), 8);
  s = {};
  EXPECT_EQ(new_pratica(f, 9), 6);
}

TEST(BackupRoutes, StartUpBackupReportsOnTheConsoleAndNeverStopsTheStart) {
  AppFixture f;
  testing::internal::CaptureStdout();
  novatrio::run_startup_event(*f.app);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string prefix = "[Novatrio] Backup automatico creato: ";
  auto at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  fs::path made = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
  EXPECT_TRUE(fs::exists(made)) << made;
  EXPECT_EQ(made.parent_path(), f.app->settings.work_dir / "backups");

  fs::remove_all(f.app->settings.work_dir / "backups");
  std::ofstream(f.app->settings.work_dir / "backups") << "a file where the folder should be";
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(novatrio::run_startup_event(*f.app));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Novatrio] Errore nel backup automatico: "), std::string::npos) << out;
}

TEST(BackupRoutes, ThePageListsBackupsAndOffersRestoreToAdministratorsOnly) {
  AppFixture f;
  add_colleague(f);
  auto admin = f.signed_in();
  auto empty = admin.get("/settings/backup");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("Nessun backup."), std::string::npos);
  std::string name = backup_now(admin);

  auto page = admin.get("/settings/backup");
  ASSERT_EQ(page.status, 200);
  for (const std::string& part : {name, std::string("Crea backup ora"), std::string("restore-modal"),
                                 "/tools/download-backup?filename=" + name, std::string(">Backup</a>")})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;

  auto other = f.signed_in(kColleague, kColleaguePassword).get("/settings/backup");
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(other.body.find(name), std::string::npos);
  EXPECT_NE(other.body.find("Crea backup ora"), std::string::npos);
  EXPECT_EQ(other.body.find("restore-button"), std::string::npos);
  EXPECT_EQ(other.body.find("download-backup"), std::string::npos);
}

}  // namespace
