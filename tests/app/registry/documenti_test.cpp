// Attached documents of people and practices: folders, sidecars, listing,
// upload, open, delete, and the folder clean-up when a person goes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/registry/attachments.h"
#include "app/core/registry.h"
#include "app_fixture.h"

using apptest::AppFixture;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Docs : ::testing::Test {
  AppFixture f;
  testkit::Client c = f.signed_in();
  fs::path root = f.app->settings.attachments_dir;

  std::int64_t person(const std::string& cognome = "Rossi") {
    auto r = c.post_form("/persone/new", {{"cognome", cognome}});
    std::string loc = r.header("location").value_or("");
    return std::stoll(loc.substr(std::string("/persone/").size()));
  }
  // A practice's page address, "/pratiche/<id>".
  std::string practice(std::int64_t numero) {
    auto db = f.db();
    novatrio::Pratica p;
    p.numero = numero;
    novatrio::pratiche_table().insert(db, p);
    db.commit();
    return "/pratiche/" + std::to_string(p.id);
  }
  testkit::Reply upload(const std::string& owner, const std::string& filename, const std::string& data = "%PDF-1.4",
                        const std::string& display = "") {
    testkit::Fields fields;
    if (!display.empty()) fields.emplace_back("display_name", display);
    return c.post_multipart(owner + "/docs/upload", fields, {{"file", filename, "application/pdf", data}});
  }
  std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> logs() {
    auto db = f.db();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : db.query("SELECT azione, dettagli FROM log_operazioni WHERE azione LIKE '%doc%' ORDER BY id"))
      out.emplace_back(r.get<std::string>("azione"), r.get<std::optional<std::string>>("dettagli").value_or(""));
    return out;
  }
  // File names of the documents box, in order.
  std::vector<std::string> shown(const std::string& page) {
    auto r = c.get(page);
    EXPECT_EQ(r.status, 200) << page;
    std::vector<std::string> out;
    static const std::regex item("data-filename=\"([^\"]*)\"");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), item), e; it != e; ++it) out.push_back((*it)[1]);
    return out;
  }
};

}  // namespace

TEST_F(Docs, SameNameUploadsGetNumberedEachWithItsSidecar) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  for (int i = 0; i < 3; ++i) {
    auto r = upload(owner, "atto.pdf", "copia " + std::to_string(i));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), owner + "/edit");
  }
  fs::path dir = root / std::to_string(pid);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"atto (1).json", "atto (1).pdf", "atto (2).json",
                                                     "atto (2).pdf", "atto.json", "atto.pdf"}));
  EXPECT_EQ(testkit::read_file(dir / "atto (2).pdf"), "copia 2");
  auto meta = novatrio::read_sidecar(dir / "atto (1).pdf");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->display_name, "atto (1).pdf");  // no name given: the stored one
  EXPECT_TRUE(std::regex_match(meta->uploaded_at, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")));
  auto entries = logs();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].first, "upload_doc_persona");
  EXPECT_EQ(entries[2].second, R"({"filename": "atto (2).pdf", "display_name": "atto (2).pdf"})");
  // No temporary file is left behind.
  for (const auto& name : files_in(dir)) EXPECT_EQ(name.find(".upload-"), std::string::npos) << name;
}

TEST_F(Docs, StoredNameAndShownName) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  struct Case {
    std::string sent, display, stored, sidecar, shown;
  } cases[] = {
      {"C:\\scans\\atto.pdf", "", "atto.pdf", "atto.json", "atto.pdf"},
      {"/home/studio/lettera.docx", "  Lettera al cliente  ", "lettera.docx", "lettera.json", "Lettera al cliente"},
      {"LEGGIMI", "", "LEGGIMI", "LEGGIMI.json", "LEGGIMI"},
      {"archivio.tar.gz", "Atto di citazione – Città", "archivio.tar.gz", "archivio.tar.json", "Atto di citazione – Città"},
  };
  fs::path dir = root / std::to_string(pid);
  for (const auto& k : cases) {
    EXPECT_EQ(upload(owner, k.sent, "x", k.display).status, 303) << k.sent;
    EXPECT_TRUE(fs::is_regular_file(dir / k.stored)) << k.sent;
    auto meta = novatrio::read_sidecar(dir / k.stored);
    ASSERT_TRUE(meta) << k.sent;
    EXPECT_EQ(meta->display_name, k.shown) << k.sent;
    EXPECT_TRUE(fs::exists(dir / k.sidecar)) << k.sent;
  }
  // Non-ASCII is written as itself, in UTF-8.
  std::string raw = testkit::read_file(dir / "archivio.tar.json");
  EXPECT_NE(raw.find("Atto di citazione – Città"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\\u"), std::string::npos) << raw;

  // A practice keeps an empty shown name, writes no log, and goes back to its page.
  auto before = logs().size();
  std::string prac = practice(5);
  auto r = upload(prac, "C:\\scans\\atto.pdf");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), prac + "/edit");
  auto meta = novatrio::read_sidecar(root / "pratiche" / prac.substr(prac.rfind('/') + 1) / "atto.pdf");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->display_name, "");
  EXPECT_EQ(logs().size(), before);
}

TEST_F(Docs, UploadsThatStoreNothing) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  struct Case {
    std::vector<testkit::FilePart> files;
    std::string msg;
  } cases[] = {
      {{}, "nofile"},
      {{{"file", "   ", "text/plain", "x"}}, "nofile"},
      {{{"file", "C:\\scans\\..", "text/plain", "x"}}, "nofile"},
      {{{"altro", "atto.pdf", "application/pdf", "x"}}, "nofile"},
      // Its own sidecar would overwrite it.
      {{{"file", "dati.json", "application/json", "{}"}}, "json"},
      {{{"file", "DATI.JSON", "application/json", "{}"}}, "json"},
  };
  for (const auto& k : cases) {
    auto r = c.post_multipart(owner + "/docs/upload", {{"display_name", "x"}}, k.files);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), owner + "/edit?msg=" + k.msg) << (k.files.empty() ? "" : k.files[0].filename);
  }
  EXPECT_TRUE(!fs::exists(root / std::to_string(pid)) || fs::is_empty(root / std::to_string(pid)));
  EXPECT_TRUE(logs().empty());
  EXPECT_NE(c.get(owner + "/edit?msg=nofile").body.find("Nessun file selezionato"), std::string::npos);
  EXPECT_NE(c.get(owner + "/edit?msg=json").body.find(".json non possono essere allegati"), std::string::npos);
  std::string prac = practice(3);
  EXPECT_EQ(c.post_multipart(prac + "/docs/upload", {}, {}).header("location"), prac + "/edit?msg=nofile");
}

TEST_F(Docs, UploadToAMissingOwnerIs404AndWritesNothing) {
  auto pid = person();
  for (const std::string& owner : {"/persone/" + std::to_string(pid + 1), std::string("/persone/0"),
                                  std::string("/persone/-5"), std::string("/pratiche/7"), std::string("/pratiche/0")}) {
    auto r = upload(owner, "atto.pdf", "contenuto", "Atto");
    EXPECT_EQ(r.status, 404) << owner;
  }
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(root)) written.push_back(e.path().string());
  EXPECT_TRUE(written.empty()) << written.front();
  EXPECT_TRUE(logs().empty());
}

TEST_F(Docs, NothingIsMadeByLookingOrForAMissingOwner) {
  auto pid = "/persone/" + std::to_string(person());
  std::string prac = practice(2);
  EXPECT_EQ(c.get(pid + "/edit").status, 200);
  EXPECT_EQ(c.get(prac + "/edit").status, 200);
  for (const std::string& owner : {pid, prac, std::string("/persone/0"), std::string("/persone/-5"),
                                   std::string("/pratiche/0"), std::string("/pratiche/-5")}) {
    EXPECT_EQ(c.get(owner + "/docs/atto.pdf/open").status, 404) << owner;
    EXPECT_EQ(c.post_form(owner + "/docs/atto.pdf/delete", {}).header("location"), owner + "/edit") << owner;
  }
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Docs, FilesAndFoldersAreTheOwnersOnly) {
  std::string prac = practice(1);
  const std::string big(3 << 20, 'x');  // beyond what the server keeps in memory
  for (const std::string& owner : {"/persone/" + std::to_string(person()), prac}) {
    ASSERT_EQ(upload(owner, "piccolo.pdf", "x").status, 303) << owner;
    ASSERT_EQ(upload(owner, "grande.pdf", big).status, 303) << owner;
  }
  std::size_t files = 0;
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
  EXPECT_EQ(mode(root), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) {
      EXPECT_EQ(mode(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_EQ(files, 8u);  // two documents and their sidecars per owner
  EXPECT_EQ(testkit::read_file(root / "pratiche" / prac.substr(prac.rfind('/') + 1) / "grande.pdf"), big);
}

TEST_F(Docs, LongNamesAreShortenedToFitWithTheirCopiesAndSidecars) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  fs::path dir = root / std::to_string(pid);
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "è";  // 260 bytes
  struct Case {
    std::string sent;
    std::string ext;  // what the stored name ends with
  } cases[] = {
      {std::string(300, 'a') + ".pdf", ".pdf"},
      {accented + ".pdf", ".pdf"},
      {accented, ""},
      {std::string(300, 'b'), ""},
      {std::string(230, 'c') + "." + std::string(60, 'x'), ""},             // no extension worth keeping
      {std::string(238, 'y') + ".json." + std::string(40, 'z'), ""},        // a cut that would end in .json
  };
  for (const auto& k : cases) {
    const std::string label = k.sent.substr(0, 12) + "... (" + std::to_string(k.sent.size()) + " bytes)";
    for (int copy = 0; copy < 2; ++copy) ASSERT_EQ(upload(owner, k.sent, k.sent).status, 303) << label;
    std::vector<std::string> stored;
    for (const auto& e : novatrio::list_documents(dir)) stored.push_back(e.filename);
    ASSERT_EQ(stored.size(), 2u) << label;
    for (const auto& name : stored) {
      EXPECT_LT(name.size(), 256u) << label;
      EXPECT_LT(novatrio::sidecar_path(dir / name).filename().string().size(), 256u) << label;
      EXPECT_EQ(name.substr(name.size() - k.ext.size()), k.ext) << label;
      EXPECT_FALSE(novatrio::has_json_extension(name)) << label;
      EXPECT_EQ(testkit::read_file(dir / name), k.sent) << label;
      ASSERT_TRUE(novatrio::read_sidecar(dir / name)) << label;
    }
    EXPECT_NE(stored[0], stored[1]) << label;
    fs::remove_all(dir);
  }
  // Cut between characters: the stem is a run of whole two-byte "è".
  ASSERT_EQ(upload(owner, accented + ".pdf").status, 303);
  auto only = novatrio::list_documents(dir);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].filename.size() % 2, 0u);  // an even stem plus ".pdf"
  EXPECT_EQ(accented.rfind(only[0].filename.substr(0, only[0].filename.size() - 4), 0), 0u);
}

TEST_F(Docs, AFailedUploadLeavesNothingBehind) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  fs::path dir = root / std::to_string(pid);
  fs::create_directories(dir / "atto.json");  // where the sidecar would go: writing it fails
  EXPECT_EQ(upload(owner, "atto.pdf", std::string(2 << 20, 'x')).status, 500);
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"atto.json"});
  EXPECT_TRUE(logs().empty());
}

TEST_F(Docs, OpenSendsTheFileAndRefusesNamesOutsideTheFolder) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  upload(owner, "atto.pdf", "%PDF-contenuto");
  upload(owner, "nota.txt", "testo");
  upload(owner, "perizia finale €.pdf", "euro");
  // Something worth stealing two levels up, and in the attachments root.
  write(root.parent_path() / "app.yaml", "segreto");
  write(root / "app.yaml", "segreto");
  write(root / std::to_string(pid) / "sub" / "x.pdf", "in una sottocartella");

  auto ok = c.get(owner + "/docs/atto.pdf/open");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "%PDF-contenuto");
  EXPECT_EQ(ok.header("content-type"), "application/pdf");
  EXPECT_NE(ok.header("content-disposition").value_or("").find("attachment"), std::string::npos);
  EXPECT_NE(ok.header("content-disposition").value_or("").find("atto.pdf"), std::string::npos);
  EXPECT_EQ(c.get(owner + "/docs/nota.txt/open").header("content-type").value_or("").rfind("text/plain", 0), 0u);
  EXPECT_EQ(c.get(owner + "/docs/perizia%20finale%20%E2%82%AC.pdf/open").body, "euro");

  for (const char* bad : {"..%5C..%5Capp.yaml", "..%5Capp.yaml", "..%2F..%2Fapp.yaml", "%2E%2E", "sub%2Fx.pdf",
                          "sub", "atto.json", "manca.pdf", "C%3A%5Capp.yaml"}) {
    auto r = c.get(owner + "/docs/" + bad + "/open");
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body.find("segreto"), std::string::npos) << bad;
    if (r.header("content-type").value_or("").find("json") != std::string::npos) {
      EXPECT_EQ(r.json(), platform::Json({{"detail", "Not Found"}})) << bad;
    }
  }
  EXPECT_EQ(f.client().get(owner + "/docs/atto.pdf/open").status, 303);  // guarded
}

TEST_F(Docs, ListingOrderSidecarsAndHandCopiedFiles) {
  fs::path dir = root / "42";
  write(dir / "a.pdf", "a");
  write(dir / "a.json", R"({"display_name": "Primo", "uploaded_at": "2024-05-01T10:00:00"})");
  write(dir / "b.pdf", "b");
  write(dir / "b.json", R"({"display_name": "Secondo", "uploaded_at": "2024-06-01T09:00:00"})");
  write(dir / "c.pdf", "copiato a mano");
  write(dir / "rotto.pdf", "r");
  write(dir / "rotto.json", "{non è json");
  write(dir / "strano.pdf", "s");
  write(dir / "strano.json", R"({"display_name": 7, "uploaded_at": ["x"]})");
  write(dir / "altro.JSON", "{}");
  write(dir / "cartella" / "dentro.pdf", "ignorato");

  auto list = novatrio::list_documents(dir);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.filename);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "b.pdf");
  EXPECT_EQ(names[1], "a.pdf");
  EXPECT_EQ(list[0].display_name, "Secondo");
  EXPECT_EQ(list[1].uploaded_at, "2024-05-01T10:00:00");
  // Without a usable sidecar: last, with empty name and time.
  std::set<std::string> tail(names.begin() + 2, names.end());
  EXPECT_EQ(tail, (std::set<std::string>{"c.pdf", "rotto.pdf", "strano.pdf"}));
  for (std::size_t i = 2; i < list.size(); ++i) {
    EXPECT_EQ(list[i].display_name, "") << list[i].filename;
    EXPECT_EQ(list[i].uploaded_at, "") << list[i].filename;
  }
  // The page shows the same order; the folder needs no person record.
  auto pid = person();
  fs::path mine = root / std::to_string(pid);
  fs::remove_all(mine);
  fs::rename(dir, mine);
  EXPECT_EQ(shown("/persone/" + std::to_string(pid) + "/edit"), names);
}

TEST_F(Docs, PagesOfFive) {
  auto pid = person();
  fs::path dir = root / std::to_string(pid);
  for (int i = 1; i <= 7; ++i) {
    write(dir / ("d" + std::to_string(i) + ".pdf"), "x");
    write(dir / ("d" + std::to_string(i) + ".json"),
          R"({"display_name": "", "uploaded_at": "2024-01-0)" + std::to_string(i) + R"(T00:00:00"})");
  }
  struct Case {
    std::optional<std::string> param;
    std::int64_t page;
    std::size_t entries;
    std::string first;
  } cases[] = {{std::nullopt, 1, 5, "d7.pdf"}, {"2", 2, 2, "d2.pdf"}, {"abc", 1, 5, "d7.pdf"},
               {"99", 2, 2, "d2.pdf"},       {"-3", 1, 5, "d7.pdf"}, {"1.5", 1, 5, "d7.pdf"}};
  for (const auto& k : cases) {
    auto v = novatrio::documents_context(*f.app, novatrio::DocOwner::persona, pid, k.param);
    const auto& m = v.as_map();
    std::string label = k.param.value_or("absent");
    EXPECT_EQ(m.get("page").as_int(), k.page) << label;
    EXPECT_EQ(m.get("pages").as_int(), 2) << label;
    EXPECT_EQ(m.get("total").as_int(), 7) << label;
    ASSERT_EQ(m.get("entries").as_list().size(), k.entries) << label;
    EXPECT_EQ(m.get("entries").as_list()[0].as_map().get("filename").str(), k.first) << label;
  }
  EXPECT_EQ(shown("/persone/" + std::to_string(pid) + "/edit?page=2"), (std::vector<std::string>{"d2.pdf", "d1.pdf"}));
  // A practice page reads its own parameter; a missing folder is an empty page.
  auto prac = novatrio::documents_context(*f.app, novatrio::DocOwner::pratica, 9, std::string("2"));
  EXPECT_EQ(prac.as_map().get("total").as_int(), 0);
  EXPECT_EQ(prac.as_map().get("page").as_int(), 1);
  EXPECT_TRUE(prac.as_map().get("next_page").is_none());
  EXPECT_FALSE(fs::exists(root / "pratiche" / "9"));
  auto empty = novatrio::empty_documents_page().as_map();
  EXPECT_EQ(empty.get("pages").as_int(), 1);
  EXPECT_TRUE(empty.get("prev_page").is_none());
}

TEST_F(Docs, DeleteRemovesFileAndSidecarAndLogs) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  fs::path dir = root / std::to_string(pid);
  upload(owner, "parere.pdf", "x", "Parere pro veritate");
  write(dir / "scansione.pdf", "senza sidecar");
  write(root / "fuori.pdf", "fuori");

  // A link followed from a mail must not delete: only the page's form does.
  EXPECT_EQ(c.get(owner + "/docs/parere.pdf/delete").status, 404);
  EXPECT_TRUE(fs::exists(dir / "parere.pdf"));
  auto r = c.post_form(owner + "/docs/parere.pdf/delete", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), owner + "/edit");
  EXPECT_FALSE(fs::exists(dir / "parere.pdf"));
  EXPECT_FALSE(fs::exists(dir / "parere.json"));
  c.post_form(owner + "/docs/scansione.pdf/delete", {});
  EXPECT_FALSE(fs::exists(dir / "scansione.pdf"));
  for (const char* bad : {"..%5Cfuori.pdf", "manca.pdf", "parere.json"})
    EXPECT_EQ(c.post_form(owner + "/docs/" + bad + "/delete", {}).header("location"), owner + "/edit") << bad;
  EXPECT_TRUE(fs::exists(root / "fuori.pdf"));
  auto entries = logs();
  ASSERT_EQ(entries.size(), 3u);  // the upload and two real deletions
  EXPECT_EQ(entries[1].first, "delete_doc_persona");
  EXPECT_EQ(entries[1].second, R"({"filename": "parere.pdf", "display_name": "Parere pro veritate"})");
  EXPECT_EQ(entries[2].second, R"({"filename": "scansione.pdf", "display_name": null})");

  // Practices: no log, back to the practice page.
  std::string prac = practice(4);
  ASSERT_EQ(upload(prac, "verbale.pdf").status, 303);
  EXPECT_EQ(c.post_form(prac + "/docs/verbale.pdf/delete", {}).header("location"), prac + "/edit");
  EXPECT_TRUE(fs::is_empty(root / "pratiche" / prac.substr(prac.rfind('/') + 1)));
  EXPECT_EQ(logs().size(), 3u);
}

TEST_F(Docs, NamesWithAnEncodedSlashCountAsMissing) {
  auto pid = person();
  std::string owner = "/persone/" + std::to_string(pid);
  fs::path dir = root / std::to_string(pid);
  upload(owner, "atto.pdf");
  write(root / "segreto.txt", "segreto");
  write(dir / "sub" / "x.pdf", "in una sottocartella");
  for (const char* bad : {"..%2Fsegreto.txt", "..%2F..%2Fapp.yaml", "sub%2Fx.pdf", "%2F", "atto.pdf%2F"}) {
    auto r = c.request("POST", owner + "/docs/" + bad + "/delete");
    EXPECT_EQ(r.status, 303) << bad;
    EXPECT_EQ(r.header("location"), owner + "/edit") << bad;
    EXPECT_EQ(c.get(owner + "/docs/" + bad + "/delete").status, 404) << bad;  // a followed link deletes nothing
  }
  EXPECT_EQ(c.get(owner + "/docs/sub%2Fx.pdf/open").status, 404);
  EXPECT_EQ(f.client().request("POST", owner + "/docs/..%2Fsegreto.txt/delete").status, 303);  // guarded
  EXPECT_TRUE(fs::exists(root / "segreto.txt"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "x.pdf"));
  EXPECT_TRUE(fs::exists(dir / "atto.pdf"));
  EXPECT_EQ(logs().size(), 1u);  // the upload only
  EXPECT_EQ(c.request("POST", owner + "/docs/atto.pdf/delete").header("location"), owner + "/edit");
  EXPECT_FALSE(fs::exists(dir / "atto.pdf"));
}

TEST_F(Docs, DeletingAPersonRemovesTheFolder) {
  auto with_docs = person("Con documenti");
  auto viewed = person("Solo vista");
  auto never = person("Mai vista");
  upload("/persone/" + std::to_string(with_docs), "atto.pdf");
  write(root / std::to_string(with_docs) / "a-mano.pdf", "x");
  fs::create_directories(root / std::to_string(viewed));  // empty, as an older version left it on view
  fs::remove_all(root / std::to_string(never));
  for (auto id : {with_docs, viewed, never}) {
    auto r = c.post_form("/persone/" + std::to_string(id) + "/delete", {});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/persone");
    EXPECT_FALSE(fs::exists(root / std::to_string(id))) << id;
  }
  auto db = f.db();
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone"), 0);
}
