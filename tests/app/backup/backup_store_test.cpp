// The backup store on a plain folder: what an archive holds, retention,
// names that must be refused and entry names that try to leave the folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/backup/backup.h"
#include "app/backup/backup_detail.h"
#include "platform/zip/zip.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using novatrio::BackupError;

namespace {

// Opening truncates, so a second call on the same path replaces the text; the restore tests rely
// on this to change a file after it was archived. Binary mode keeps the byte count equal to the
// string's length.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A set makes the comparison independent of the order in which the archive stores its entries.
std::set<std::string> entry_names(const fs::path& archive) {
  std::set<std::string> out;
  auto r = platform::zip::Reader::open_file(archive);
  for (const auto& e : r.entries()) out.insert(e.name);
  return out;
}

// Paths come back relative to dir with forward slashes. Folders are not reported, so an empty
// folder left behind does not show up in a comparison.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).generic_string());
  return out;
}

// The time is taken at the call, so by the time the store looks at the file it is slightly older
// than the given hours: a file aged 31 * 24 hours has then passed 31 full days.
void age(const fs::path& p, std::chrono::hours by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }

// Turns a BackupError into its text so that it can be compared. Any other exception passes through
// and fails the test, and a call that doesn't throw gives "(no error)", which shows up as a plain
// mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const BackupError& e) {
    return e.what();
  }
  return "(no error)";
}

class BackupStore : public ::testing::Test {
 protected:
  // The three members are initialised in this order, each path built from the one before it, so
  // they must not be rearranged.
  testkit::TempDir tmp;
  fs::path work = tmp.path() / "Novatrio";
  fs::path backups = work / "backups";
  void SetUp() override { fs::create_directories(backups); }
  // Makes an empty file, which is enough where only the name and the modification time count. It
  // can't be used where a restore has to read the archive; such tests write a real one.
  fs::path archive(const std::string& name) {
    write(backups / name, "");
    return backups / name;
  }
};

TEST_F(BackupStore, ArchiveHoldsEveryFileButThoseBelowBackupsFolders) {
  write(work / "config" / "app.yaml", "server: {}\n");
  // One repeated byte compresses very well, which is what makes the bound of 1000 bytes below a
  // sure sign of compression.
  write(work / "allegati" / "persone" / "7" / "atto.pdf", std::string(20000, 'p'));
  write(work / "allegati" / "persone" / "7" / "backups" / "copia.pdf", "left out: nested backups folder");
  write(work / "allegati" / "backupsX" / "kept.txt", "only the exact name is left out");
  write(backups / "older.zip", "not an archive of its own archive");
  fs::create_directories(work / "Formulario" / "vuota");  // empty folders are not stored
  fs::create_symlink(work / "config", work / "link-to-folder");  // not followed: no loops

  // With both limits null no retention runs, so older.zip stays in the folder and the test is
  // about the content of the archive alone.
  fs::path made = novatrio::create_backup(work, std::nullopt, std::nullopt);
  EXPECT_EQ(made.parent_path(), backups);
  EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex(R"(Novatrio-backup-\d{8}-\d{6}\.zip)")))
      << made;
  // Comparing the exact set also proves what is absent: the nested copia.pdf, older.zip, the empty
  // folder and the link.
  EXPECT_EQ(entry_names(made), (std::set<std::string>{"allegati/backupsX/kept.txt", "allegati/persone/7/atto.pdf",
                                                      "config/app.yaml"}));
  auto r = platform::zip::Reader::open_file(made);
  // find gives an optional index; the same index serves both to read the data and to look up the
  // entry's sizes.
  auto pdf = *r.find("allegati/persone/7/atto.pdf");
  EXPECT_EQ(r.read(pdf, 1 << 20), std::string(20000, 'p'));
  EXPECT_LT(r.entries()[pdf].compressed_size, 1000u);  // deflated
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A missing work folder is reported as a BackupError with its full path, even when retention
  // limits are given.
  EXPECT_EQ(message_of([&] { novatrio::create_backup(tmp.path() / "assente", 3, 3); }),
            "La cartella di lavoro non esiste: " + (tmp.path() / "assente").string());
}

// The archive's name carries a timestamp that stops at seconds, so two backups inside one second
// get the same path and the later one takes the earlier one's place.
TEST_F(BackupStore, TwoBackupsInOneSecondShareOneName) {
  write(work / "a.txt", "a");
  fs::path first, second;
  // Both must fall into one second; a loaded machine may need a few tries.
  for (int attempt = 0; attempt < 5 && (first.empty() || first != second); ++attempt) {
    // Each try starts from nothing: leftover archives would spoil the count of one below, and
    // b.txt must be absent from the first archive to show which of the two survived.
    fs::remove_all(backups);
    fs::remove(work / "b.txt");
    while (std::chrono::system_clock::now().time_since_epoch() % 1s > 100ms) std::this_thread::sleep_for(2ms);
    // The wait before this ends within the first 100 ms of a second, which leaves about 900 ms for
    // both backups.
    first = novatrio::create_backup(work, std::nullopt, std::nullopt);
    write(work / "b.txt", "b");
    second = novatrio::create_backup(work, std::nullopt, std::nullopt);
  }
  ASSERT_EQ(first, second) << "never two backups within one second";
  EXPECT_EQ(novatrio::list_backups(work).size(), 1u);
  EXPECT_EQ(entry_names(second), (std::set<std::string>{"a.txt", "b.txt"}));  // the second replaced the first
}

// Age is counted in full days: 30 * 24 + 23 = 743 hours is 30 days and stays under a limit of 30,
// while 744 hours is 31 days and goes. The count then applies to what is left, except that the
// newest archive of each earlier day is kept on top of it.
TEST_F(BackupStore, RetentionByAgeInWholeDaysThenByCount) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, int>> backups;  // name, age in hours
    // Null, zero and negative values each switch their rule off; the cases check that none of them
    // is taken as "keep nothing".
    std::optional<int> max_files, max_age_days;
    std::set<std::string> kept;
  } cases[] = {
      {"3 of 5",
       {{"a.zip", 1}, {"b.zip", 2}, {"c.zip", 3}, {"d.zip", 4}, {"e.zip", 5}},
       3,
       0,
       {"a.zip", "b.zip", "c.zip"}},
      {"30 days 23 hours survives 30", {{"young.zip", 30 * 24 + 23}, {"old.zip", 31 * 24}}, 0, 30, {"young.zip"}},
      {"0 and 0 delete nothing", {{"a.zip", 1}, {"b.zip", 999 * 24}}, 0, 0, {"a.zip", "b.zip"}},
      {"negative is off too", {{"a.zip", 1}, {"b.zip", 999 * 24}}, -1, -5, {"a.zip", "b.zip"}},
      {"null and null", {{"a.zip", 1}, {"b.zip", 999 * 24}}, std::nullopt, std::nullopt, {"a.zip", "b.zip"}},
      {"notes.ZIP counts, other files do not",
       {{"notes.ZIP", 1}, {"b.zip", 2}, {"c.Zip", 3}, {"notes.txt", 9999}},
       2,
       30,
       {"notes.ZIP", "b.zip", "notes.txt"}},
      {"age first, then count among the rest",
       {{"a.zip", 1}, {"b.zip", 40 * 24}, {"c.zip", 41 * 24}, {"d.zip", 2}},
       1,
       30,
       {"a.zip"}},
      {"the newest of each earlier day stays whatever the count",
       {{"n1.zip", 1}, {"n2.zip", 2}, {"n3.zip", 3}, {"d1a.zip", 25}, {"d1b.zip", 26}, {"d2.zip", 49},
        {"d40.zip", 40 * 24}},
       2,
       30,
       {"n1.zip", "n2.zip", "d1a.zip", "d2.zip"}},
      {"without the age rule, thirty days of them",
       {{"a.zip", 1}, {"b.zip", 2}, {"d5.zip", 5 * 24 + 1}, {"d30.zip", 30 * 24 + 1}, {"d31.zip", 31 * 24 + 1}},
       1,
       0,
       {"a.zip", "d5.zip", "d30.zip"}},
  };
  // In the case with 2 files and 30 days, d40.zip goes by age, n1 and n2 fill the count and n3
  // goes. At 25 and 26 hours d1a and d1b are both one day old, so just the newer d1a stays, and d2
  // at 49 hours is alone in its day.
  for (const auto& k : cases) {
    // The folder is emptied between cases because several of them use the same file names.
    fs::remove_all(backups);
    fs::create_directories(backups);
    for (const auto& [name, hours] : k.backups) age(archive(name), std::chrono::hours(hours));
    novatrio::cleanup_backups(work, k.max_files, k.max_age_days);
    std::set<std::string> left;
    // Reads the folder directly instead of through list_backups, so that files which are not
    // archives, such as notes.txt, are seen to survive.
    for (const auto& e : fs::directory_iterator(backups)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, k.kept) << k.label;
  }
}

TEST_F(BackupStore, TheNewBackupCountsAsOneOfTheKept) {
  write(work / "a.txt", "a");
  // Ages of 1 to 5 hours put the five old archives on day zero, where the rule that keeps one
  // archive per earlier day saves none of them.
  for (int i = 1; i <= 5; ++i) age(archive("old-" + std::to_string(i) + ".zip"), std::chrono::hours(i));
  // With a limit of 3 the new archive takes one place and old-1 and old-2 the other two. If the
  // limit were applied before the new one counted, old-3 would stay as well.
  fs::path made = novatrio::create_backup(work, 3, 30);
  std::vector<std::string> names;
  for (const auto& b : novatrio::list_backups(work)) names.push_back(b.filename);
  EXPECT_EQ(names, (std::vector<std::string>{made.filename().string(), "old-1.zip", "old-2.zip"}));
}

TEST_F(BackupStore, ListingIsNewestFirstWithLocalTimes) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero, so the 10 below is November.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 18;
  tm.tm_hour = 10;
  tm.tm_min = 15;
  tm.tm_sec = 30;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected strings below hold in whatever time
  // zone the test runs.
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The file clock may have another epoch than the system clock, hence the conversion with
  // from_sys.
  fs::last_write_time(archive("Novatrio-backup-20251118-101530.zip"), fs::file_time_type::clock::from_sys(at));
  age(archive("notes.ZIP"), 1h);
  fs::create_directories(backups / "sub.zip");  // a folder is no backup
  write(backups / "sub" / "inner.zip", "");    // nor what lies in subfolders

  auto list = novatrio::list_backups(work);
  ASSERT_EQ(list.size(), 2u);
  // The order follows modification times and not names: a file one hour old comes before the one
  // dated 2025.
  EXPECT_EQ(list[0].filename, "notes.ZIP");
  EXPECT_EQ(list[1].mtime, "2025-11-18 10:15:30");
  // The label cuts the time to minutes, while mtime keeps the seconds.
  EXPECT_EQ(list[1].label, "Novatrio-backup-20251118-101530.zip (2025-11-18 10:15)");
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(novatrio::list_backups(tmp.path() / "nessuna").empty());
}

TEST_F(BackupStore, NamesOutsideTheBackupFolderAreRefused) {
  write(work / "novatrio.db", "db");
  // The files that the bad names point at really exist here, as do deep.zip and notes.txt, so a
  // refusal can't be explained by a missing file.
  write(tmp.path() / "outside.zip", "");
  archive("good.zip");
  write(backups / "sub" / "deep.zip", "");
  write(backups / "notes.txt", "");
  // The link has a proper name and sits directly in the folder, so it is refused for being a link.
  fs::create_symlink(tmp.path() / "outside.zip", backups / "link.zip");
  // The name with a NUL is built with an explicit length, 8 + 1 + 4 = 13 bytes; without it the
  // string would end at the NUL and become good.zip, which is a valid name.
  const std::string cases[] = {"../novatrio.db",
                               (tmp.path() / "outside.zip").string(),
                               "/etc/passwd",
                               "../../outside.zip",
                               "sub/deep.zip",
                               "sub\\deep.zip",
                               "missing.zip",
                               "notes.txt",
                               "link.zip",
                               "sub.zip/..",
                               std::string("good.zip\0.txt", 13),
                               "."};
  for (const auto& name : cases) {
    // A message is C text: the name with a NUL in it shows up to there.
    const std::string expected = ("File di backup non valido: " + name).c_str();
    // Both ways of restoring must refuse the name with the same message, before they touch the
    // disk.
    EXPECT_EQ(message_of([&] { novatrio::effective_restore_backup_file(work, name); }), expected) << name;
    EXPECT_EQ(message_of([&] { novatrio::restore_backup_file(work, name); }), expected) << name;
  }
  EXPECT_TRUE(fs::exists(work / "novatrio.db"));
  EXPECT_EQ(novatrio::backup_file_path(work, "good.zip"), backups / "good.zip");
  // Nothing was extracted anywhere.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST_F(BackupStore, EntriesThatTryToLeaveTheFolderAreBroughtInside) {
  {
    // The writer lives in its own block so that it is finished and destroyed before the archive is
    // read.
    auto w = platform::zip::Writer::to_file(backups / "evil.zip");
    w.add("../evil", "e");
    w.add("/etc/novatrio-test-x", "x");
    // A ".." is dropped and not resolved, so "a" stays and the file lands at a/b.txt; the
    // backslashes in the next name count as separators in the same way.
    w.add("a/../../b.txt", "b");
    w.add("dir\\..\\..\\win.txt", "w");
    w.add("./ok.txt", "ok");
    w.add("backups/planted.zip", "never moved into the work folder's backups");
    w.finish();
  }
  write(work / "current.txt", "replaced");
  fs::path beside = novatrio::restore_backup_file(work, "evil.zip");
  // Beside the work folder there is no existing backups folder to protect, so planted.zip is
  // extracted like any other entry.
  EXPECT_EQ(files_below(beside), (std::set<std::string>{"evil", "etc/novatrio-test-x", "a/b.txt", "dir/win.txt",
                                                        "ok.txt", "backups/planted.zip"}));
  EXPECT_EQ(beside.parent_path(), work.parent_path());
  EXPECT_TRUE(beside.filename().string().starts_with("Novatrio_RESTORE_")) << beside;

  novatrio::effective_restore_backup_file(work, "evil.zip");
  // In place, the existing backups folder stays as it was: evil.zip is still there and planted.zip
  // isn't added. current.txt is gone because the archive doesn't hold it.
  EXPECT_EQ(files_below(work), (std::set<std::string>{"evil", "etc/novatrio-test-x", "a/b.txt", "dir/win.txt",
                                                      "ok.txt", "backups/evil.zip"}));
  EXPECT_FALSE(fs::exists("/etc/novatrio-test-x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
  EXPECT_FALSE(fs::exists(tmp.path() / "b.txt"));
  for (const auto& e : fs::directory_iterator(tmp.path()))  // the temporary folder went away
    EXPECT_EQ(e.path().filename().string().find("_RESTORE_TMP_"), std::string::npos) << e.path();
}

TEST_F(BackupStore, RestoreInPlaceReplacesAllButTheBackups) {
  write(work / "keep.txt", "archived");
  write(work / "allegati" / "1" / "doc.pdf", "archived doc");
  std::string name = novatrio::create_backup(work, std::nullopt, std::nullopt).filename().string();
  // Created after the backup and therefore in no archive; it survives because a restore in place
  // leaves the backups folder alone.
  archive("other.zip");
  write(work / "keep.txt", "changed later");
  write(work / "new-since.txt", "gone after the restore");
  write(work / "allegati" / "2" / "new.pdf", "gone too");

  // The path is passed with a trailing slash and must come back without it. A slash left in place
  // would give the path an empty last part and upset names derived from it.
  EXPECT_EQ(novatrio::effective_restore_backup_file(work / "", name), work);
  EXPECT_EQ(files_below(work), (std::set<std::string>{"keep.txt", "allegati/1/doc.pdf", "backups/" + name,
                                                      "backups/other.zip"}));
  EXPECT_EQ(testkit::read_file(work / "keep.txt"), "archived");
}

TEST_F(BackupStore, AFailedSwapKeepsTheExtractedCopyForARepeat) {
  write(work / "a.txt", "archived");
  std::string name = novatrio::create_backup(work, std::nullopt, std::nullopt).filename().string();
  write(work / "a.txt", "changed");
  // The work folder's place taken by a file while the swap runs: emptying
  // it fails whoever runs the test (permissions do not bind the superuser).
  fs::path aside = tmp.path() / "aside";
  novatrio::LiveDatabase db;
  // The store hands its swap to this callback, which decides when it runs. By then the archive has
  // been extracted, so the callback can break the work folder at exactly the step under test.
  db.exclusive = [&](const std::function<void()>& swap) {
    fs::rename(work, aside);
    // Puts a regular file at the folder's own path; the real folder, with the backups in it, waits
    // under aside.
    write(work, "not a folder");
    swap();
  };
  std::string msg = message_of([&] { novatrio::effective_restore_backup_file(work, name, &db); });
  EXPECT_TRUE(msg.starts_with("Impossibile svuotare la cartella di lavoro")) << msg;
  fs::path kept;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("Novatrio_RESTORE_TMP_")) kept = e.path();
  ASSERT_FALSE(kept.empty()) << "the extracted copy was removed";
  // The message has to name the folder with the extracted copy, since that is how the user finds
  // it.
  EXPECT_NE(msg.find(kept.string()), std::string::npos) << msg;
  EXPECT_EQ(testkit::read_file(kept / "a.txt"), "archived");

  // Put right, the restore goes through again (a new second, a new temporary folder).
  fs::remove(work);
  fs::rename(aside, work);
  // Temporary folder names carry a timestamp in seconds; more than one second of waiting keeps the
  // repeat from meeting the folder that the failed try left.
  std::this_thread::sleep_for(1100ms);
  novatrio::effective_restore_backup_file(work, name);
  EXPECT_EQ(testkit::read_file(work / "a.txt"), "archived");
  EXPECT_TRUE(fs::exists(backups / name));
}

TEST_F(BackupStore, SideBySideRestoreLeavesTheWorkFolderAlone) {
  // A missing backups folder and an empty one are separate errors with their own messages, so the
  // folder is first removed and later created again.
  fs::remove_all(backups);
  EXPECT_EQ(message_of([&] { novatrio::restore_latest_backup(work); }),
            "Nessuna cartella 'backups' trovata in: " + backups.string());
  EXPECT_EQ(message_of([&] { novatrio::effective_restore_backup_file(work, "x.zip"); }),
            "Nessuna cartella 'backups' trovata in: " + backups.string());
  fs::create_directories(backups);
  EXPECT_EQ(message_of([&] { novatrio::restore_latest_backup(work); }),
            "Nessun file di backup (.zip) trovato in: " + backups.string());

  write(work / "a.txt", "archived");
  novatrio::create_backup(work, std::nullopt, std::nullopt);
  write(work / "a.txt", "current");
  fs::path beside = novatrio::restore_latest_backup(work);
  EXPECT_TRUE(std::regex_match(beside.filename().string(), std::regex(R"(Novatrio_RESTORE_\d{8}-\d{6})"))) << beside;
  // The extracted copy holds the archived text and the work folder still the current one, which
  // proves that the two were not mixed.
  EXPECT_EQ(testkit::read_file(beside / "a.txt"), "archived");
  EXPECT_EQ(testkit::read_file(work / "a.txt"), "current");
}

TEST_F(BackupStore, AnArchiveBeingWrittenIsOwnerOnlyAndListedOnlyWhenComplete) {
  for (int i = 0; i < 4; ++i) write(work / ("f" + std::to_string(i) + ".bin"), std::string(300000, 'a' + i));
  // With this mask a file created in the ordinary way would be readable by group and others, so an
  // owner-only mode must come from the store itself. The mask belongs to the whole process and is
  // put back for the tests that follow.
  const mode_t previous = ::umask(022);
  std::map<std::string, fs::perms> seen;
  // Summed over each progress call, so a single listing that shows the unfinished archive is
  // enough to make it differ from zero.
  std::size_t listed = 0;
  fs::path made = novatrio::create_backup(work, std::nullopt, std::nullopt, nullptr,
                                          [&](const novatrio::BackupProgress&) {
                                            // Looks at whatever lies in the folder during the
                                            // write, temporary names included, since those files
                                            // already hold the data.
                                            for (const auto& e : fs::directory_iterator(backups))
                                              seen[e.path().filename().string()] = e.status().permissions();
                                            listed += novatrio::list_backups(work).size();
                                          });
  ::umask(previous);
  // Without this check the loop below would pass with nothing to test if progress were never
  // reported.
  ASSERT_FALSE(seen.empty());
  for (const auto& [name, perms] : seen)
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
  EXPECT_EQ(listed, 0u) << "an incomplete archive was offered as a backup";
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(backups)) left.insert(e.path().filename().string());
  // The temporary file must be gone once the archive has its final name.
  EXPECT_EQ(left, (std::set<std::string>{made.filename().string()}));
  // Nothing to archive: the archive is written anew, with the same mode.
  fs::path empty_work = tmp.path() / "vuota";
  fs::create_directories(empty_work);
  ::umask(022);
  fs::path empty = novatrio::create_backup(empty_work, std::nullopt, std::nullopt);
  ::umask(previous);
  EXPECT_EQ(fs::status(empty).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BackupStore, StartUpRemovesWhatInterruptedBackupsAndRestoresLeft) {
  const std::string dead = "99999999";  // above any pid the system hands out
  // The parent process runs for as long as the test does, so files carrying its pid belong to a
  // live process and must stay.
  const std::string alive = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());  // a process that just started wrote nothing yet
  // The pid in the name decides for snapshots and partial files: a dead process or this very one
  // means that nobody is still writing them. The other names here carry no pid and go by their
  // pattern.
  const std::vector<fs::path> leftovers = {
      backups / (".snapshot-" + dead + "-1.db"),
      backups / (".snapshot-" + mine + "-2.db"),
      backups / (".partial-" + dead + "-3"),
      backups / (".partial-" + dead + "-3.Ab12Cd"),
      backups / "Novatrio-backup-20250101-090000.zip.xY7z9Q",
      work / ".novatrio-restore-journal.tmp",
      tmp.path() / "Novatrio_RESTORE_TMP_20250101-090000" / "allegati" / "a.pdf",
  };
  // Each of these resembles a leftover but isn't one: a finished archive, files of a running
  // process, or a folder named ".partial-" among the attachments.
  const std::vector<fs::path> kept = {
      backups / "Novatrio-backup-20250101-090000.zip",
      backups / "notes.txt",
      backups / (".snapshot-" + alive + "-1.db"),
      backups / (".partial-" + alive + "-4"),
      tmp.path() / "Novatrio_RESTORE_20250101-090000" / "a.txt",  // a restore beside, asked for
      work / "allegati" / ".partial-" / "atto.pdf",
  };
  for (const auto& p : leftovers) write(p, "x");
  for (const auto& p : kept) write(p, "x");
  testing::internal::CaptureStdout();
  novatrio::recover_work_folder(work);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& p : leftovers) {
    EXPECT_FALSE(fs::exists(p)) << p;
    // A temporary restore folder is reported as a whole, so for the PDF inside it the expected
    // text is the folder two levels up.
    fs::path shown = p.parent_path().filename() == "allegati" ? p.parent_path().parent_path() : p;
    EXPECT_NE(out.find("[Novatrio] Rimoss"), std::string::npos) << out;
    EXPECT_NE(out.find(shown.string()), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "Novatrio_RESTORE_TMP_20250101-090000"));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

  // A folder with nothing to recover, or none at all, is left as it is.
  testing::internal::CaptureStdout();
  // The second run must print nothing, which also shows that the files kept by the first run are
  // passed over silently.
  novatrio::recover_work_folder(work);
  novatrio::recover_work_folder(tmp.path() / "assente");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Thrown by the step hook: no handler of the store catches it, so the
// folders stay as a kill at that step leaves them.
struct Killed {};

// Each round stops the restore one step later, runs the start-up recovery and compares the result.
// Before the "committed" step the old content must be back; from that step on the archived content
// must be complete.
TEST_F(BackupStore, ARestoreKilledAtAnyStepIsUndoneOrFinishedAtTheNextStart) {
  // The two sets share two names and differ in one file below allegati, so a mix of both states
  // shows up as a missing or surplus file as well as in the texts.
  const std::set<std::string> before_files = {"a.txt", "config/app.yaml", "allegati/1/vecchio.pdf"};
  const std::set<std::string> archived_files = {"a.txt", "config/app.yaml", "allegati/2/nuovo.pdf"};
  auto fill = [&](const std::set<std::string>& names, const std::string& text) {
    for (const auto& n : names) write(work / n, text + " " + n);
  };
  // Maps each path to its text and leaves out the backups folder, which is the same before and
  // after a restore.
  auto content = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(work)) {
      const std::string rel = e.path().lexically_relative(work).generic_string();
      if (e.is_regular_file() && !rel.starts_with("backups/")) out[rel] = testkit::read_file(e.path());
    }
    return out;
  };
  fill(archived_files, "archiviato");
  const std::string name = novatrio::create_backup(work, std::nullopt, std::nullopt).filename().string();
  const auto archived = content();
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().filename() != "backups") fs::remove_all(e.path());
  fill(before_files, "attuale");
  const auto current = content();

  std::vector<std::string> steps;
  // There is no upper bound because the number of steps isn't known beforehand; the loop ends with
  // the first restore that runs through without being stopped.
  for (std::size_t kill_at = 0;; ++kill_at) {
    std::size_t step = 0;
    std::string killed_after;
    novatrio::backup_detail::restore_step_hook = [&](const std::string& s) {
      // Records a step the first time it is reached. Each round gets one step further than the
      // last, so the list grows by one name a round.
      if (step == steps.size()) steps.push_back(s);
      if (step++ == kill_at) {
        killed_after = s;
        throw Killed{};
      }
    };
    try {
      novatrio::effective_restore_backup_file(work, name);
    } catch (const Killed&) {
    }
    // The hook is shared by the whole process and refers to this round's local variables, so it
    // must be cleared before recovery and before they go out of scope.
    novatrio::backup_detail::restore_step_hook = nullptr;
    if (killed_after.empty()) break;  // no step left to stop at: it ran to its end
    testing::internal::CaptureStdout();
    novatrio::recover_work_folder(work);
    const std::string out = testing::internal::GetCapturedStdout();
    // If "committed" hasn't been reached yet, find returns the end: at kill_at 0 the list has one
    // name, the index is 1, and 1 <= 0 is false. Once it is in the list, its index is at most
    // kill_at.
    const bool committed = std::find(steps.begin(), steps.end(), "committed") - steps.begin() <=
                           static_cast<std::ptrdiff_t>(kill_at);
    EXPECT_EQ(content(), committed ? archived : current) << "killed after " << killed_after;
    const std::string said = committed ? "completato ora" : "annullato, la cartella di lavoro è tornata com'era";
    EXPECT_NE(out.find("[Novatrio] Ripristino dal backup '" + name + "' interrotto"), std::string::npos) << out;
    EXPECT_NE(out.find(said), std::string::npos) << "killed after " << killed_after << ": " << out;
    for (const auto& e : fs::directory_iterator(work))
      EXPECT_FALSE(e.path().filename().string().starts_with(".novatrio-restore-")) << killed_after << e.path();
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().filename().string().find("_RESTORE_TMP_"), std::string::npos) << killed_after << e.path();
    // Back to the state before, for the next round.
    for (const auto& e : fs::directory_iterator(work))
      if (e.path().filename() != "backups") fs::remove_all(e.path());
    fill(before_files, "attuale");
  }
  // The last round left the loop before the reset, so the work folder still holds the result of a
  // complete restore.
  EXPECT_EQ(content(), archived);
  // Every step was tried: out of the work folder, the journal's phases, in, the clean-up.
  for (const char* s : {"journal written", "moved out a.txt", "moved out config", "moved out allegati", "moving in",
                        "moved in a.txt", "moved in config", "moved in allegati", "committed",
                        "previous content removed", "extracted folder removed"})
    EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
}

TEST(BackupWorkDir, TheAttachmentsRootsParentWithLinksResolved) {
  testkit::TempDir tmp;
  // The function under test returns resolved paths, so the expected ones must start from a
  // resolved folder too, in case the temporary folder is itself reached through a link.
  fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "studio" / "allegati");
  // The link lies directly in the temporary folder, so taking its parent without following it
  // would give that folder instead of studio.
  fs::create_directory_symlink(real / "studio" / "allegati", real / "collegamento");
  const std::pair<fs::path, fs::path> cases[] = {
      {real / "studio" / "allegati", real / "studio"},
      {real / "studio" / "allegati" / "", real / "studio"},
      {real / "studio" / "." / "allegati", real / "studio"},
      {real / "collegamento", real / "studio"},  // the link's target decides
  };
  for (const auto& [attachments, work] : cases)
    EXPECT_EQ(novatrio::get_work_dir_from_attachments(attachments), work) << attachments;
}

TEST(BackupNames, InsideName) {
  // Empty parts, "." and ".." are dropped and the rest is joined with forward slashes. A name made
  // of nothing else comes out empty, which a caller has to expect.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"}, {"../evil", "evil"},     {"/etc/x", "etc/x"},   {"a/../../b", "a/b"},
      {"..\\..\\x", "x"},     {"./a//b/", "a/b"},      {"..", ""},            {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(novatrio::inside_name(in), out) << in;
}

}  // namespace
