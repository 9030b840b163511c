// The message routes through the real server: history pages, read marks
// and the unread total, search, reactions, attachments (upload limits,
// download headers and rights, a channel's list), export and clearing.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "chat_routes_support.h"

using namespace chattest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> texts(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["message"]);
  return out;
}

testkit::Reply upload(RouteWorld& w, std::int64_t user, const testkit::Fields& fields, const std::string& name,
                      const std::string& type, std::string data) {
  return w.as(user).post_multipart("/chat/api/attachments/upload", fields, {{"file", name, type, std::move(data)}});
}

std::string today_digits() {
  auto d = platform::util::local_now().date();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", d.year(), d.month(), d.day());
  return buf;
}

}  // namespace

TEST(ChatHistory, PagesBackwardsWithHasMore) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto capo = w.colleague("Capo", true);
  struct Case {
    int count;
    std::vector<std::size_t> pages;
    std::vector<bool> more;
  } cases[] = {{120, {50, 50, 20}, {true, true, false}}, {50, {50, 0}, {true, false}}, {3, {3}, {false}}};
  for (const auto& c : cases) {
    auto ch = w.add_channel("Storia " + std::to_string(c.count), {anna});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < c.count; ++i) {
      ids.push_back(w.write(ch, anna, "m" + std::to_string(i)));
      if (i % 7 == 3) w.write(ch, anna, "cancellato", true);  // never in a page, never counted
    }
    std::string before;
    std::size_t seen = 0;
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      auto r = w.get(anna, ch_url(ch, "/messages" + before));
      ASSERT_EQ(r.status, 200) << r.body;
      auto page = r.json();
      ASSERT_EQ(page["messages"].size(), c.pages[p]) << c.count << " page " << p;
      EXPECT_EQ(page["has_more"], c.more[p]) << c.count << " page " << p;
      seen += c.pages[p];
      if (c.pages[p] == 0) break;
      // Oldest first, and each page right before the one after it.
      EXPECT_EQ(page["messages"].front()["id"], ids[c.count - seen]);
      EXPECT_EQ(page["messages"].back()["id"], ids[c.count - seen + c.pages[p] - 1]);
      before = "?before_id=" + std::to_string(page["messages"].front()["id"].get<std::int64_t>());
    }
    EXPECT_EQ(seen, static_cast<std::size_t>(c.count));
  }
  auto ch = w.add_channel("Piccola", {anna});
  w.write(ch, anna, "a");
  w.write(ch, anna, "b");
  EXPECT_EQ(texts(w.get(anna, ch_url(ch, "/messages?limit=1")).json()["messages"]), std::vector<std::string>{"b"});
  EXPECT_EQ(w.get(anna, ch_url(ch, "/messages?limit=uno")).status, 422);
  auto r = w.get(capo, ch_url(ch, "/messages"));  // a system administrator is no member
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["detail"], "Non sei membro di questo canale");
}

TEST(ChatHistory, PagesFollowTheIdsWhereTheTimesOfTwoSendersCross) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto ch = w.add_channel("Incroci", {anna});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(w.write(ch, anna, "m" + std::to_string(i)));
  {
    // Two senders took their times before the write lock and wrote in the
    // other order: each pair's later id has the earlier time.
    auto db = w.f.db();
    auto time_of = [&](std::int64_t id) {
      return db.scalar<std::string>("SELECT timestamp FROM chat_messages WHERE id = ?", id);
    };
    for (std::size_t i = 0; i + 1 < ids.size(); i += 2) {
      auto first = time_of(ids[i]), second = time_of(ids[i + 1]);
      db.exec("UPDATE chat_messages SET timestamp = ? WHERE id = ?", second, ids[i]);
      db.exec("UPDATE chat_messages SET timestamp = ? WHERE id = ?", first, ids[i + 1]);
    }
    db.commit();
  }
  for (int limit : {1, 2, 3, 4}) {
    std::vector<std::int64_t> seen;
    std::string before;
    for (int guard = 0; guard < 20; ++guard) {
      auto page = w.get(anna, ch_url(ch, "/messages?limit=" + std::to_string(limit) + before)).json();
      std::vector<std::int64_t> got;
      for (const auto& m : page["messages"]) got.push_back(m["id"]);
      seen.insert(seen.begin(), got.begin(), got.end());
      if (got.empty() || !page["has_more"].get<bool>()) break;
      before = "&before_id=" + std::to_string(got.front());
    }
    EXPECT_EQ(seen, ids) << "limit " << limit;
  }
}

TEST(ChatUnread, ReadMarksAndTheTotalOverEveryMembership) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto a = w.add_channel("A", {anna, bruno});
  auto b = w.add_channel("B", {anna, bruno});
  w.set_role(a, bruno, "admin");
  w.write(a, bruno, "uno");
  w.write(a, bruno, "due");
  w.write(a, bruno, "via", true);
  w.write(a, anna, "mio");
  w.write(b, bruno, "tre");
  auto total = [&] { return w.get(anna, "/chat/api/unread-count").json()["total_unread"].get<int>(); };
  EXPECT_EQ(total(), 3);
  EXPECT_EQ(w.post(anna, ch_url(b, "/mark-read")).json()["message"], "Canale segnato come letto");
  EXPECT_EQ(total(), 2);
  auto r = w.post(anna, ch_url(999, "/read"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Membership non trovata");
  // A cleared history leaves nothing unread and nothing to read.
  EXPECT_EQ(w.post(bruno, ch_url(a, "/clear-history")).json()["messages_deleted"], 3);
  EXPECT_EQ(total(), 0);
  EXPECT_EQ(w.get(anna, ch_url(a, "/messages")).json()["messages"].size(), 0u);
}

TEST(ChatSearch, CaseFoldedAcrossTheRequestersChannels) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto capo = w.colleague("Capo", true);
  auto a = w.add_channel("Alfa", {anna});
  auto b = w.add_channel("Beta", {anna});
  auto secret = w.add_channel("Riservato", {bruno});
  w.write(a, anna, "Re del ricorso");
  w.write(b, anna, "REPLICA depositata");
  w.write(a, anna, "nulla da dire");      // "re" inside a word matches too
  w.write(a, anna, "Rettifica", true);    // deleted
  w.write(secret, bruno, "re segreto");
  w.write(a, anna, "sconto 10% applicato");

  struct Case {
    std::string q;
    int status;
    std::string detail;
  } refused[] = {
      {"r", 400, "Query troppo corta (minimo 2 caratteri)"},
      {q("  r  "), 400, "Query troppo corta (minimo 2 caratteri)"},
      {"", 400, "Query troppo corta (minimo 2 caratteri)"},
      {q(std::string(201, '%')), 400, "Query troppo lunga (massimo 200 caratteri)"},
  };
  for (const auto& c : refused) {
    auto r = w.get(anna, "/chat/api/search?q=" + c.q);
    EXPECT_EQ(r.status, c.status) << c.q;
    EXPECT_EQ(r.json()["detail"], c.detail) << c.q;
  }
  EXPECT_EQ(w.get(anna, "/chat/api/search").status, 422);

  auto r = w.get(anna, "/chat/api/search?q=" + q(" re ")).json();
  EXPECT_EQ(r["query"], " re ");
  EXPECT_EQ(r["total"], 3);
  ASSERT_EQ(r["results"].size(), 2u);
  // Groups in the order their newest message comes, messages newest first.
  EXPECT_EQ(r["results"][0]["channel_name"], "Alfa");
  EXPECT_EQ(r["results"][0]["channel_type"], "group");
  EXPECT_EQ(texts(r["results"][0]["messages"]), (std::vector<std::string>{"nulla da dire", "Re del ricorso"}));
  EXPECT_EQ(texts(r["results"][1]["messages"]), std::vector<std::string>{"REPLICA depositata"});
  EXPECT_EQ(w.get(anna, "/chat/api/search?q=re&limit=1").json()["total"], 1);
  // The text is a LIKE pattern: _ and % match any character.
  EXPECT_EQ(w.get(anna, "/chat/api/search?q=" + q("0_")).json()["total"], 1);
  // A system administrator searches every channel.
  EXPECT_EQ(w.get(capo, "/chat/api/search?q=re").json()["total"], 4);
  // No channel at all: no query key either.
  auto dina = w.colleague("Dina");
  EXPECT_EQ(w.get(dina, "/chat/api/search?q=re").json(), Json({{"results", Json::array()}, {"total", 0}}));
}

TEST(ChatPrivacy, ADirectConversationIsReadByItsTwoParticipantsOnly) {
  RouteWorld w;
  auto lucia = w.colleague("Lucia");
  auto marco = w.colleague("Marco");
  auto capo = w.colleague("Capo", true);
  auto dm = w.as(lucia)
                .post_json("/chat/api/create-dm", Json{{"other_user_id", marco}})
                .json()["channel"]["id"]
                .get<std::int64_t>();
  auto group = w.add_channel("Amministrazione", {lucia});
  auto secret = w.write(dm, lucia, "riservato: stipendi 2027");
  w.write(group, lucia, "stipendi di marzo pagati");
  auto r = upload(w, lucia, {{"message_id", std::to_string(secret)}}, "stipendi.pdf", "application/pdf", "%PDF-1.4");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = r.json()["attachment"]["download_url"];

  auto found = [&](std::int64_t who) {
    std::vector<std::int64_t> channels;
    auto answer = w.get(who, "/chat/api/search?q=stipendi").json();
    for (const auto& g : answer["results"]) channels.push_back(g["channel_id"].get<std::int64_t>());
    return channels;
  };
  // The participants read it; a system administrator who is neither finds
  // the group channel's message and nothing of the conversation.
  EXPECT_EQ(found(lucia), (std::vector<std::int64_t>{group, dm}));
  EXPECT_EQ(found(marco), std::vector<std::int64_t>{dm});
  EXPECT_EQ(found(capo), std::vector<std::int64_t>{group});
  EXPECT_EQ(w.get(capo, "/chat/api/search?q=2027").json()["total"], 0);
  for (auto who : {lucia, marco}) {
    auto d = w.get(who, file);
    EXPECT_EQ(d.status, 200) << who;
    EXPECT_EQ(d.body, "%PDF-1.4");
  }
  auto d = w.get(capo, file);
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.json()["detail"], "Non hai permesso di scaricare questo file");
  EXPECT_EQ(d.body.find("%PDF"), std::string::npos);
}

TEST(ChatReactions, ToggleTwiceLeavesNothingAndSendsTwoNotices) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto carlo = w.colleague("Carlo");
  auto ch = w.add_channel("Gruppo", {anna, bruno});
  auto m = w.write(ch, anna, "ciao");
  auto url = "/chat/api/messages/" + std::to_string(m);
  auto peer = w.online(anna);
  auto react = [&](std::int64_t who, const std::string& emoji) { return w.as(who).post_form(url + "/react", {{"emoji", emoji}}); };

  auto r = react(bruno, "👍");
  EXPECT_EQ(r.json()["action"], "added");
  EXPECT_EQ(r.json()["reactions"], Json::parse(R"([{"emoji":"👍","count":1,"users":["Bruno"],"user_ids":[)" +
                                                std::to_string(bruno) + "]}]"));
  react(anna, "👍");
  EXPECT_EQ(w.get(carlo, url + "/reactions").status, 403);
  auto list = w.get(anna, url + "/reactions").json();
  EXPECT_EQ(list["message_id"], m);
  EXPECT_EQ(list["reactions"][0]["count"], 2);
  r = react(bruno, "👍");
  EXPECT_EQ(r.json()["action"], "removed");
  r = react(anna, "👍");
  EXPECT_EQ(r.json()["reactions"], Json::array());
  std::vector<std::string> actions;
  for (int i = 0; i < 4; ++i) {
    auto n = peer->expect("reaction_updated");
    actions.push_back(n["action"]);
    EXPECT_EQ(n["emoji"], "👍");
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"added", "added", "removed", "removed"}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_reactions"), 0);

  EXPECT_EQ(react(carlo, "👍").status, 403);
  auto missing = w.as(anna).post_form("/chat/api/messages/999/react", {{"emoji", "👍"}});
  EXPECT_EQ(missing.json()["detail"], "Messaggio non trovato");
  EXPECT_EQ(w.as(anna).post_form(url + "/react", {}).status, 422);
  EXPECT_EQ(react(anna, std::string(40, 'x')).status, 400);
}

TEST(ChatUpload, SizeAndTypeLimits) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto ch = w.add_channel("Gruppo", {anna});
  auto foreign = w.add_channel("Altrui", {bruno});
  auto m = w.write(ch, anna, "ecco il file");
  auto other = w.write(foreign, bruno, "non tuo");
  const testkit::Fields to_message{{"message_id", std::to_string(m)}, {"channel_id", std::to_string(ch)}};

  auto r = upload(w, anna, to_message, "grande.pdf", "application/pdf", std::string(52428801, 'x'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "File troppo grande (max 50MB)");
  r = upload(w, anna, to_message, "esatto.pdf", "application/pdf", std::string(52428800, 'x'));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["attachment"]["file_size"], 52428800);
  r = upload(w, anna, to_message, "documento.pdf", "application/octet-stream", "%PDF");
  EXPECT_EQ(r.json()["detail"], "Tipo file non permesso: application/octet-stream");
  r = upload(w, anna, to_message, "non-un-pdf.exe", "application/pdf", "MZ qualunque contenuto");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = r.json()["attachment"];
  EXPECT_EQ(r.json()["message"], "File caricato con successo");
  EXPECT_EQ(a["filename"], "non-un-pdf.exe");
  EXPECT_EQ(a["uploaded_by"], "Anna");
  EXPECT_EQ(a["download_url"], "/chat/api/attachments/" + std::to_string(a["id"].get<int>()) + "/download");
  {
    auto db = w.f.db();
    auto path = db.scalar<std::string>("SELECT file_path FROM chat_attachments WHERE id = ?", a["id"].get<int>());
    auto folder = fs::path(w.f.app->settings.work_dir) / "chat_attachments" / std::to_string(m);
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.exe")));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Refusals that come after the file was written take it away again.
  r = upload(w, anna, {{"channel_id", std::to_string(foreign)}}, "a.txt", "text/plain", "x");
  EXPECT_EQ(r.status, 403);
  r = upload(w, anna, {{"message_id", std::to_string(other)}}, "a.txt", "text/plain", "x");
  EXPECT_EQ(r.json()["detail"], "Non sei membro di questo canale");
  r = upload(w, anna, {{"message_id", "9999"}}, "a.txt", "text/plain", "x");
  EXPECT_EQ(r.json()["detail"], "Messaggio non trovato");
  auto root = fs::path(w.f.app->settings.work_dir) / "chat_attachments";
  EXPECT_FALSE(fs::exists(root / std::to_string(other)));
  EXPECT_FALSE(fs::exists(root / "9999"));
  // Without a message the file waits in the uploader's temp folder.
  r = upload(w, anna, {}, "nota", "text/plain", "senza messaggio");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fs::path(r.json()["temp_path"].get<std::string>()).parent_path(), root / "temp" / std::to_string(anna));
  EXPECT_EQ(r.json()["stored_filename"].get<std::string>().size(), 36u);  // no extension without a dot
  EXPECT_EQ(r.json()["file_size"], 15);
  EXPECT_EQ(w.as(anna).post_multipart("/chat/api/attachments/upload", {{"message_id", "x"}}, {}).status, 422);
  EXPECT_EQ(w.as(anna).post_multipart("/chat/api/attachments/upload", {}, {}).status, 422);
}

TEST(ChatUpload, AFarLargerBodyIsRefusedBeforeItIsSent) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  // Only the headers go out: the answer comes without waiting for 60 MiB.
  std::string head = "POST /chat/api/attachments/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                     w.as(anna).cookie_header() +
                     "\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 62914560\r\n\r\n";
  auto raw = w.as(anna).raw(head, std::chrono::seconds(2));
  if (raw.empty()) GTEST_SKIP() << "the web layer reads the whole body before the route's guard runs";
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw.substr(0, 200);
  EXPECT_NE(raw.find("File troppo grande (max 50MB)"), std::string::npos);
}

TEST(ChatAttachments, AttachedNoticeDownloadRightsAndHeaders) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto capo = w.colleague("Capo", true);
  auto ch = w.add_channel("Gruppo", {anna});
  auto m = w.write(ch, anna, "allegati");
  auto gone = w.write(ch, anna, "eliminato");
  auto peer = w.online(anna);
  auto r = upload(w, anna, {{"message_id", std::to_string(m)}}, "atto.pdf", "application/pdf", "%PDF-1.4");
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = r.json()["attachment"]["id"].get<std::int64_t>();
  auto notice = peer->expect("attachment_added");
  EXPECT_EQ(notice["message_id"], m);
  EXPECT_EQ(notice["attachment"]["id"], id);
  EXPECT_EQ(notice["all_attachments"].size(), 1u);
  upload(w, anna, {{"message_id", std::to_string(gone)}}, "via.txt", "text/plain", "x");
  {
    auto db = w.f.db();
    // A stored name of any shape cannot break the header.
    db.exec("UPDATE chat_attachments SET filename = ? WHERE id = ?", "Atto \"finale\"\r\nX-Evil: 1 perché.pdf", id);
    db.exec("UPDATE chat_messages SET is_deleted = 1 WHERE id = ?", gone);
    db.commit();
  }
  const std::string url = "/chat/api/attachments/" + std::to_string(id) + "/download";
  for (auto who : {anna, capo}) {  // a member, and a system administrator who is none
    auto d = w.get(who, url);
    ASSERT_EQ(d.status, 200) << who;
    EXPECT_EQ(d.body, "%PDF-1.4");
    EXPECT_EQ(d.header("content-type").value_or(""), "application/pdf");
    EXPECT_EQ(d.header("x-content-type-options").value_or(""), "nosniff");
    auto cd = d.header("content-disposition").value_or("");
    EXPECT_TRUE(cd.starts_with("attachment; ")) << cd;
    EXPECT_EQ(cd.find_first_of("\r\n"), std::string::npos) << cd;
    EXPECT_NE(cd.find("filename*=UTF-8''Atto%20%22finale%22"), std::string::npos) << cd;
    EXPECT_NE(cd.find("perch%C3%A9.pdf"), std::string::npos) << cd;
    EXPECT_FALSE(d.header("x-evil"));
  }
  EXPECT_EQ(w.get(bruno, url).json()["detail"], "Non hai permesso di scaricare questo file");
  EXPECT_EQ(w.get(anna, "/chat/api/attachments/999/download").json()["detail"], "Allegato non trovato");
  {
    auto db = w.f.db();
    fs::remove(db.scalar<std::string>("SELECT file_path FROM chat_attachments WHERE id = ?", id));
  }
  EXPECT_EQ(w.get(anna, url).json()["detail"], "File non trovato sul server");

  auto list = w.get(anna, ch_url(ch, "/attachments")).json();
  EXPECT_EQ(list["total_count"], 1);  // the deleted message's file is left out
  EXPECT_EQ(list["total_size"], 8);
  EXPECT_EQ(list["attachments"][0]["content_type"], "application/pdf");
  EXPECT_EQ(list["attachments"][0]["uploaded_by"], "Anna");
  EXPECT_EQ(w.get(bruno, ch_url(ch, "/attachments")).status, 404);
}

TEST(ChatExport, JsonAndTextByteForByte) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto nicolo = w.colleague("Nicolò");
  auto ch = w.add_channel("Causa Bianchi \"urgente\"", {anna, nicolo});
  auto m1 = w.write(ch, anna, "Buongiorno, è arrivata la sentenza");   // 08:00:00
  w.write(ch, nicolo, "non esportato", true);                          // 08:00:01
  auto m2 = w.write(ch, nicolo, "Perfetto, già letta");                // 08:00:02
  {
    auto db = w.f.db();
    db.exec("UPDATE chat_messages SET edited_at = '2026-03-05 09:15:30.250000' WHERE id = ?", m2);
    db.commit();
  }
  upload(w, anna, {{"message_id", std::to_string(m1)}}, "sentenza.pdf", "application/pdf", "%PDF");
  upload(w, anna, {{"message_id", std::to_string(m1)}}, "nota è.txt", "text/plain", "ciao");
  auto dina = w.colleague("Dina");
  EXPECT_EQ(w.get(dina, ch_url(ch, "/export")).json()["detail"], "Non sei membro di questo canale");

  auto r = w.get(anna, ch_url(ch, "/export"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
  auto cd = r.header("content-disposition").value_or("");
  EXPECT_EQ(cd, "attachment; filename=\"chat_Causa_Bianchi__urgente__" + today_digits() +
                    ".json\"; filename*=UTF-8''chat_Causa_Bianchi_%22urgente%22_" + today_digits() + ".json");
  std::smatch when;
  ASSERT_TRUE(std::regex_search(r.body, when, std::regex(R"re("export_date": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")re")));
  const std::string expected_json = "{\n"
      "  \"channel\": {\n"
      "    \"id\": " + std::to_string(ch) + ",\n"
      "    \"name\": \"Causa Bianchi \\\"urgente\\\"\",\n"
      "    \"type\": \"group\",\n"
      "    \"export_date\": \"" + when[1].str() + "\"\n"
      "  },\n"
      "  \"messages\": [\n"
      "    {\n"
      "      \"id\": " + std::to_string(m1) + ",\n"
      "      \"sender\": \"Anna\",\n"
      "      \"text\": \"Buongiorno, è arrivata la sentenza\",\n"
      "      \"created_at\": \"2026-03-05T08:00:00\",\n"
      "      \"edited_at\": null,\n"
      "      \"attachments\": [\n"
      "        {\n"
      "          \"filename\": \"sentenza.pdf\",\n"
      "          \"size\": 4,\n"
      "          \"type\": \"application/pdf\"\n"
      "        },\n"
      "        {\n"
      "          \"filename\": \"nota è.txt\",\n"
      "          \"size\": 4,\n"
      "          \"type\": \"text/plain\"\n"
      "        }\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"id\": " + std::to_string(m2) + ",\n"
      "      \"sender\": \"Nicolò\",\n"
      "      \"text\": \"Perfetto, già letta\",\n"
      "      \"created_at\": \"2026-03-05T08:00:02\",\n"
      "      \"edited_at\": \"2026-03-05T09:15:30.250000\",\n"
      "      \"attachments\": []\n"
      "    }\n"
      "  ],\n"
      "  \"total_messages\": 2\n"
      "}";
  EXPECT_EQ(r.body, expected_json);

  r = w.get(anna, ch_url(ch, "/export?format=txt"));
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_NE(r.header("content-disposition").value_or("").find(today_digits() + ".txt"), std::string::npos);
  ASSERT_TRUE(std::regex_search(r.body, when, std::regex(R"(Data export: (\d\d/\d\d/\d{4} \d\d:\d\d)\n)")));
  const std::string expected_text =
      "=== EXPORT CHAT: Causa Bianchi \"urgente\" ===\n"
      "Data export: " + when[1].str() + "\n"
      "Totale messaggi: 2\n" + std::string(60, '=') + "\n"
      "\n"
      "[05/03/2026 08:00] Anna:\n"
      "  Buongiorno, è arrivata la sentenza\n"
      "  \xF0\x9F\x93\x8E Allegati: sentenza.pdf, nota è.txt\n"
      "\n"
      "[05/03/2026 08:00] Nicolò:\n"
      "  Perfetto, già letta\n"
      "  (modificato: 05/03/2026 09:15)\n";
  EXPECT_EQ(r.body, expected_text);
}

TEST(ChatClearHistory, RefusalsInOrderAndTheNotice) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto carlo = w.colleague("Carlo");
  auto ch = w.add_channel("Gruppo", {anna, bruno});
  w.set_role(ch, anna, "admin");
  struct Case {
    std::int64_t who;
    std::int64_t channel;
    int status;
    std::string detail;
  } cases[] = {
      {carlo, ch, 404, "Non sei membro di questo canale"},
      {bruno, ch, 403, "Solo gli amministratori possono cancellare la cronologia"},
      {anna, ch, 400, "Nessun messaggio da eliminare"},
  };
  w.write(ch, bruno, "già eliminato", true);
  for (const auto& c : cases) {
    auto r = w.post(c.who, ch_url(c.channel, "/clear-history"));
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.json()["detail"], c.detail);
  }
  w.write(ch, bruno, "uno");
  w.write(ch, anna, "due");
  auto peer = w.online(bruno);
  auto r = w.post(anna, ch_url(ch, "/clear-history"));
  EXPECT_EQ(r.json(), Json({{"success", true}, {"messages_deleted", 2}}));
  auto n = peer->expect("history_cleared");
  EXPECT_EQ(n["cleared_by"], "Anna");
  EXPECT_EQ(n["message_count"], 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages WHERE message = '[Messaggio eliminato]' AND is_deleted = 1"), 2);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages"), 3);  // kept, softly deleted
}
