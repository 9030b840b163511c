// The chat records: schema rules, JSON shapes, the start-up upgrade and the
// default channel, and the hooks on new users and practices.
#include <gtest/gtest.h>

#include "app/chat/startup.h"
#include "app/chat/models_chat.h"
#include "app/registry/pratiche.h"
#include "app_fixture.h"
#include "platform/sql/rebuild.h"

using apptest::AppFixture;
using namespace novatrio;
using platform::Json;

namespace {

std::int64_t add_user(platform::sql::Session& db, const std::string& email, std::optional<std::string> nome) {
  Utente u;
  u.email = email;
  u.nome = std::move(nome);
  utenti_table().insert(db, u);
  return u.id;
}

std::int64_t add_channel(platform::sql::Session& db, const std::string& name, std::optional<std::int64_t> pratica = {}) {
  ChatChannel c;
  c.type = pratica ? chat_type::pratica : chat_type::group;
  c.name = name;
  c.pratica_id = pratica;
  c.created_at = "2026-03-04 05:06:07.000000";
  chat_channels_table().insert(db, c);
  return c.id;
}

ChatMessage add_message(platform::sql::Session& db, std::int64_t channel, std::int64_t author, const std::string& text,
                        std::optional<std::int64_t> reply_to = {}) {
  ChatMessage m;
  m.channel_id = channel;
  m.utente_id = author;
  m.message = text;
  m.timestamp = chat_now();
  m.reply_to_message_id = reply_to;
  chat_messages_table().insert(db, m);
  return m;
}

std::int64_t count(platform::sql::Session& db, const std::string& sql) { return db.scalar<std::int64_t>(sql); }

// A database of its own, with every table the application declares.
struct LoneDatabase {
  testkit::TempDir tmp;
  std::unique_ptr<Database> db = std::make_unique<Database>(tmp.path() / "novatrio.db");
  void create_tables() {
    auto tables = all_tables();
    for (auto t : chat_tables()) tables.push_back(t);
    init_db(*db, tables);
  }
};

}  // namespace

TEST(ChatRecords, ConstraintsAndIndexesAreDeclared) {
  AppFixture f;
  auto db = f.db();
  auto sql_of = [&](const char* table) {
    return db.scalar<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  };
  EXPECT_NE(sql_of("chat_reactions").find("CONSTRAINT \"uq_message_user_emoji\" UNIQUE (\"message_id\", \"user_id\", \"emoji\")"),
            std::string::npos);
  EXPECT_NE(sql_of("chat_mentions").find("CONSTRAINT \"uq_message_mentioned_user\" UNIQUE (\"message_id\", \"mentioned_user_id\")"),
            std::string::npos);
  for (const char* ix : {"ix_chat_channels_pratica_id", "ix_chat_channel_members_channel_id",
                         "ix_chat_channel_members_utente_id", "ix_chat_messages_channel_id", "ix_chat_messages_timestamp",
                         "ix_chat_messages_reply_to_message_id", "ix_chat_attachments_message_id",
                         "ix_chat_reactions_message_id", "ix_chat_mentions_message_id",
                         "ix_chat_mentions_mentioned_user_id", "ix_chat_mentions_is_read"})
    EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", ix), 1) << ix;

  auto u = add_user(db, "a@studio.test", "Anna");
  auto ch = add_channel(db, "Gruppo");
  auto m = add_message(db, ch, u, "ciao");
  ChatReaction r{0, m.id, u, "👍", chat_now()};
  chat_reactions_table().insert(db, r);
  r.id = 0;
  EXPECT_THROW(chat_reactions_table().insert(db, r), platform::sql::Error);
  r.id = 0;
  r.emoji = "❤️";
  EXPECT_NO_THROW(chat_reactions_table().insert(db, r));
  ChatMention x{0, m.id, u, u, chat_now(), false};
  chat_mentions_table().insert(db, x);
  x.id = 0;
  EXPECT_THROW(chat_mentions_table().insert(db, x), platform::sql::Error);
}

TEST(ChatRecords, DeletingAPracticeTakesItsChannelAndEverythingInIt) {
  AppFixture f;
  auto db = f.db();
  auto u = add_user(db, "a@studio.test", "Anna");
  Pratica p;
  p.numero = 3;
  pratiche_table().insert(db, p);
  auto ch = add_channel(db, "Pratica #3", p.id);
  add_channel_member(db, ch, u, chat_role::admin);
  auto m = add_message(db, ch, u, "primo");
  add_message(db, ch, u, "risposta", m.id);
  ChatReaction r{0, m.id, u, "👍", chat_now()};
  chat_reactions_table().insert(db, r);
  ChatMention x{0, m.id, u, u, chat_now(), false};
  chat_mentions_table().insert(db, x);
  ChatAttachment a{0, m.id, "a.pdf", "x.pdf", "/tmp/x.pdf", 3, "application/pdf", chat_now(), u};
  chat_attachments_table().insert(db, a);
  // A channel's creator may go away; the channel stays, without creator.
  auto creator = add_user(db, "c@studio.test", "Carlo");
  ChatChannel kept;
  kept.type = chat_type::group;
  kept.created_at = chat_now();
  kept.created_by_id = creator;
  chat_channels_table().insert(db, kept);
  db.commit();

  db.exec("DELETE FROM pratiche WHERE id = ?", p.id);
  db.exec("DELETE FROM utenti WHERE id = ?", creator);
  db.commit();
  for (const char* table : {"chat_channel_members", "chat_messages", "chat_reactions", "chat_mentions", "chat_attachments"})
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_FALSE(chat_channels_table().get(db, ch));
  EXPECT_EQ(chat_channels_table().get(db, kept.id)->created_by_id, std::nullopt);
}

TEST(ChatRecords, TimesAreLocalIsoWithMicrosecondsOnlyWhenThere) {
  EXPECT_EQ(chat_time(std::string("2026-01-02 03:04:05.000000")), "2026-01-02T03:04:05");
  EXPECT_EQ(chat_time(std::string("2026-01-02 03:04:05.123400")), "2026-01-02T03:04:05.123400");
  EXPECT_EQ(chat_time(std::optional<std::string>()), nullptr);
  // Stored times compare as text: always six digits.
  auto now = chat_now();
  ASSERT_EQ(now.size(), 26u) << now;
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[19], '.');
}

TEST(ChatRecords, ChannelShape) {
  AppFixture f;
  auto db = f.db();
  auto u = add_user(db, "a@studio.test", "Anna");
  Pratica p;
  p.numero = 41;
  pratiche_table().insert(db, p);
  auto ch = add_channel(db, "Pratica #41", p.id);
  add_channel_member(db, ch, u, chat_role::admin);
  add_channel_member(db, ch, add_user(db, "b@studio.test", "Bruno"), chat_role::member);
  Json j = channel_json(db, *chat_channels_table().get(db, ch));
  EXPECT_EQ(j.dump(), Json({{"id", ch},
                            {"type", "pratica"},
                            {"name", "Pratica #41"},
                            {"description", nullptr},
                            {"pratica_id", p.id},
                            {"is_default", false},
                            {"pratica_numero", 41},
                            {"created_at", "2026-03-04T05:06:07"},
                            {"member_count", 2},
                            {"unread_count", 0}})
                          .dump());
  // A practice that is no longer there gives no number.
  ChatChannel orphan = *chat_channels_table().get(db, ch);
  orphan.pratica_id = 999;
  EXPECT_EQ(channel_json(db, orphan)["pratica_numero"], nullptr);
  EXPECT_EQ(channel_json(db, *chat_channels_table().get(db, add_channel(db, "Gruppo")))["pratica_numero"], nullptr);
}

TEST(ChatRecords, MessageShapeWithRepliesReactionsAttachmentsAndMentions) {
  AppFixture f;
  auto db = f.db();
  auto anna = add_user(db, "a@studio.test", "Anna");
  auto bruno = add_user(db, "b@studio.test", "Bruno");
  auto ch = add_channel(db, "Gruppo");
  // 250 characters, accented ones among them: the excerpt counts characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 125; ++i) long_text += "àb";
  auto first = add_message(db, ch, anna, long_text);
  auto gone = add_message(db, ch, bruno, "da togliere");
  gone.is_deleted = true;
  chat_messages_table().update(db, gone);
  auto reply = add_message(db, ch, bruno, "risposta", first.id);
  auto to_gone = add_message(db, ch, anna, "e questa?", gone.id);
  for (auto [user, emoji] : {std::pair{anna, "👍"}, {bruno, "❤️"}, {bruno, "👍"}}) {
    ChatReaction r{0, reply.id, user, emoji, chat_now()};
    chat_reactions_table().insert(db, r);
  }
  ChatAttachment a{0, reply.id, "foto.png", "u.png", "/x/u.png", 10, "image/png", "2026-03-04 05:06:07.000000", anna};
  chat_attachments_table().insert(db, a);
  ChatMention x{0, reply.id, anna, bruno, chat_now(), false};
  chat_mentions_table().insert(db, x);
  db.commit();

  auto shapes = message_json(db, {first, gone, reply, to_gone});
  ASSERT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes[1]["message"], "[Messaggio eliminato]");
  EXPECT_EQ(shapes[1]["is_deleted"], true);
  Json r = shapes[2];
  EXPECT_EQ(r["from_user_name"], "Bruno");
  EXPECT_EQ(r["utente_nome"], "Bruno");
  EXPECT_EQ(r["message_id"], reply.id);
  EXPECT_EQ(r["reply_to"]["message_id"], first.id);
  EXPECT_EQ(r["reply_to"]["from_user_name"], "Anna");
  EXPECT_EQ(r["reply_to"]["message"], utf8_prefix(long_text, 100));
  EXPECT_EQ(r["reply_to"]["message"].get<std::string>().size(), 150u);  // 50 two-byte and 50 one-byte characters
  EXPECT_EQ(shapes[3]["reply_to"]["message"], "[Messaggio eliminato]");
  EXPECT_EQ(r["reactions"].dump(),
            Json::parse(R"([{"emoji":"👍","count":2,"users":["Anna","Bruno"],"user_ids":[)" + std::to_string(anna) + "," +
                        std::to_string(bruno) + R"(]},{"emoji":"❤️","count":1,"users":["Bruno"],"user_ids":[)" +
                        std::to_string(bruno) + "]}]")
                .dump());
  EXPECT_EQ(r["attachments"][0].dump(), Json({{"id", a.id},
                                              {"message_id", reply.id},
                                              {"filename", "foto.png"},
                                              {"file_size", 10},
                                              {"mime_type", "image/png"},
                                              {"uploaded_at", "2026-03-04T05:06:07"},
                                              {"uploaded_by", "Anna"},
                                              {"is_image", true},
                                              {"download_url", "/chat/api/attachments/" + std::to_string(a.id) + "/download"}})
                                            .dump());
  EXPECT_EQ(r["mentions"], Json::array({anna}));
  EXPECT_EQ(reaction_groups(db, reply.id), r["reactions"]);
  EXPECT_EQ(user_name(db, 999), "Sconosciuto");
  EXPECT_EQ(user_name(db, add_user(db, "n@studio.test", std::nullopt)), nullptr);
}

// An older database: chat_messages without the columns of channels.
TEST(ChatStartup, UpgradeOfAnOldMessageTable) {
  for (bool with_default : {false, true}) {
    SCOPED_TRACE(with_default ? "with a default channel" : "without a default channel");
    LoneDatabase d;
    {
      auto s = d.db->session();
      s.exec("CREATE TABLE chat_messages (id INTEGER PRIMARY KEY, utente_id INTEGER NOT NULL, message TEXT NOT NULL,"
             " timestamp DATETIME NOT NULL)");
      s.commit();
    }
    d.create_tables();
    std::int64_t general = 0;
    {
      auto s = d.db->session();
      auto u = add_user(s, "a@studio.test", "Anna");
      s.exec("INSERT INTO chat_messages (utente_id, message, timestamp) VALUES (?, 'vecchio', '2020-01-01 10:00:00')", u);
      if (with_default) {
        ChatChannel c;
        c.type = chat_type::pub;
        c.is_default = true;
        c.created_at = chat_now();
        chat_channels_table().insert(s, c);
        general = c.id;
      }
      s.commit();
    }
    testing::internal::CaptureStdout();
    chat::migrate_chat_to_channels(*d.db);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected =
        "[MIGRATION] Aggiunta colonna channel_id a chat_messages...\n"
        "[MIGRATION] Aggiunta colonna edited_at a chat_messages...\n"
        "[MIGRATION] Aggiunta colonna deleted_at a chat_messages...\n"
        "[MIGRATION] Aggiunta colonna is_deleted a chat_messages...\n"
        "[MIGRATION] Aggiunta colonna reply_to_message_id a chat_messages...\n";
    if (with_default) expected += "[MIGRATION] Messaggi collegati al canale pubblico\n";
    EXPECT_EQ(out, expected);

    testing::internal::CaptureStdout();
    chat::init_default_chat_channel(*d.db);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, with_default ? "" : "[CHAT] Canale pubblico 'Chat Generale' creato con 1 membri\n");

    auto s = d.db->session();
    auto old = chat_messages_table().select(s, "");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].channel_id, with_default ? std::optional<std::int64_t>(general) : std::nullopt);
    EXPECT_FALSE(old[0].deleted());
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_chat_messages_channel_id'"), 1);
    // The added columns are the declared ones: type, default and reference.
    if (!with_default) {
      s.exec(chat_messages_table().create_table_sql("fresh_messages"));
      const std::string added = "('channel_id', 'edited_at', 'deleted_at', 'is_deleted', 'reply_to_message_id')";
      for (const std::string& info :
           {"SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) WHERE name IN " + added +
                " ORDER BY name",
            "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) WHERE \"from\" IN " +
                added + " ORDER BY \"from\""}) {
        auto columns = [&](const char* table) {
          std::string out;
          for (const auto& r : s.query(info, table))
            for (std::size_t i = 0; i < r.size(); ++i)
              out += (platform::sql::is_null(r.value(i)) ? "NULL" : platform::sql::value_as_text(r.value(i))) +
                     (i + 1 < r.size() ? " " : "\n");
          return out;
        };
        EXPECT_NE(columns("fresh_messages"), "");
        EXPECT_EQ(columns("chat_messages"), columns("fresh_messages")) << info;
      }
      s.rollback();
    }
    // The upgraded table takes new messages like a new one.
    auto ch = add_channel(s, "Gruppo");
    EXPECT_NO_THROW(add_message(s, ch, old[0].utente_id, "nuovo", old[0].id));
  }
}

// An older database: chat_channels without AUTOINCREMENT, whose ids SQLite
// hands out again once the newest channel is deleted.
TEST(ChatStartup, AnOlderChannelTableKeepsItsIdsAndNeverHandsThemOutAgain) {
  LoneDatabase d;
  {
    auto s = d.db->session();
    std::string create = chat_channels_table().create_table_sql();
    auto at = create.find(" AUTOINCREMENT");
    ASSERT_NE(at, std::string::npos);
    s.exec(create.erase(at, 14));
    s.commit();
  }
  d.create_tables();
  std::int64_t kept = 0;
  {
    auto s = d.db->session();
    auto u = add_user(s, "a@studio.test", "Anna");
    add_channel(s, "Uno");
    kept = add_channel(s, "Due");
    add_channel_member(s, kept, u, chat_role::member);
    add_message(s, kept, u, "ciao");
    s.commit();
  }
  const std::int64_t newest = kept + 1;
  {
    auto s = d.db->session();
    EXPECT_EQ(add_channel(s, "Tre"), newest);
    s.commit();
  }
  testing::internal::CaptureStdout();
  chat::keep_channel_ids_unique(*d.db);
  chat::keep_channel_ids_unique(*d.db);  // the second start finds nothing to do
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[MIGRATION] chat_channels: identificativi mai riutilizzati (AUTOINCREMENT)\n");

  auto s = d.db->session();
  EXPECT_TRUE(platform::sql::stored_with_autoincrement(s, "chat_channels"));
  EXPECT_EQ(chat_channels_table().get(s, kept)->name, "Due");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM chat_channel_members WHERE channel_id = " + std::to_string(kept)), 1);
  s.exec("DELETE FROM chat_channels WHERE id = ?", newest);
  EXPECT_GT(add_channel(s, "Quattro"), newest);
  // The delete rules still hold on the rebuilt table.
  s.exec("DELETE FROM chat_channels WHERE id = ?", kept);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM chat_channel_members"), 0);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM chat_messages"), 0);
  s.commit();
}

TEST(ChatStartup, AFreshDatabaseGetsTheDefaultChannelOnceWithEveryUser) {
  LoneDatabase d;
  d.create_tables();
  {
    auto s = d.db->session();
    add_user(s, "a@studio.test", "Anna");
    Utente off;
    off.email = "b@studio.test";
    off.is_active = false;
    utenti_table().insert(s, off);
    s.commit();
  }
  for (int start = 1; start <= 2; ++start) {
    testing::internal::CaptureStdout();
    chat::migrate_chat_to_channels(*d.db);
    chat::init_default_chat_channel(*d.db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              start == 1 ? "[CHAT] Canale pubblico 'Chat Generale' creato con 2 membri\n" : "")
        << "start " << start;
  }
  auto s = d.db->session();
  auto channels = chat_channels_table().select(s, "");
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].type, "public");
  EXPECT_EQ(channels[0].name, "Chat Generale");
  EXPECT_EQ(channels[0].description, "Canale pubblico per tutti gli utenti del sistema");
  EXPECT_EQ(channels[0].is_default, true);
  EXPECT_EQ(channels[0].created_by_id, std::nullopt);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM chat_channel_members WHERE role = 'member'"), 2);
}

TEST(ChatHooks, ANewUserJoinsTheDefaultChannelWhenThereIsOne) {
  for (bool keep_default : {true, false}) {
    AppFixture f;
    auto admin = f.signed_in();
    if (!keep_default) {
      auto db = f.db();
      db.exec("DELETE FROM chat_channels");
      db.commit();
    }
    ASSERT_EQ(admin.post_form("/utenti/new", {{"email", "nuovo@studio.test"}, {"nome", "Nuovo"}}).status, 303);
    auto db = f.db();
    auto id = db.scalar<std::int64_t>("SELECT id FROM utenti WHERE email = 'nuovo@studio.test'");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_channel_members WHERE utente_id = " + std::to_string(id) +
                            " AND role = 'member' AND channel_id = (SELECT id FROM chat_channels WHERE is_default = 1)"),
              keep_default ? 1 : 0);
  }
}

TEST(ChatHooks, ANewPracticeGetsItsChannelWithCreatorAndResponsibleAsAdministrators) {
  for (bool distinct : {true, false}) {
    SCOPED_TRACE(distinct ? "another responsible lawyer" : "the creator responsible");
    AppFixture f;
    auto db = f.db();
    auto me_id = add_user(db, "a@studio.test", "Anna");
    auto other = add_user(db, "b@studio.test", "Bruno");
    db.commit();
    Utente me = *utenti_table().get(db, me_id);
    Pratica p;
    p.responsabile_id = distinct ? other : me_id;
    testing::internal::CaptureStdout();
    ASSERT_EQ(create_pratica(*f.app, db, me, p, 7), std::nullopt);
    std::string out = testing::internal::GetCapturedStdout();
    auto ch = chat_channels_table().select_one(db, "WHERE pratica_id = ?", p.id);
    ASSERT_TRUE(ch);
    std::string expected = "[CHAT] Creazione canale per pratica #7 (ID: " + std::to_string(p.id) + ")\n" +
                           "[CHAT] Canale creato con ID " + std::to_string(ch->id) + "\n" +
                           "[CHAT] Aggiunto creatore (utente ID " + std::to_string(me_id) + ")\n";
    if (distinct) expected += "[CHAT] Aggiunto responsabile (utente ID " + std::to_string(other) + ")\n";
    expected += "[CHAT] OK - Canale chat creato per pratica #7\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ch->type, "pratica");
    EXPECT_EQ(ch->name, "Pratica #7");
    EXPECT_EQ(ch->description, "Chat della pratica #7");
    EXPECT_EQ(ch->created_by_id, me_id);
    auto members = chat_channel_members_table().select(db, "WHERE channel_id = ? ORDER BY id", ch->id);
    ASSERT_EQ(members.size(), distinct ? 2u : 1u);
    for (const auto& m : members) EXPECT_EQ(m.role, "admin");
  }
}

TEST(ChatHooks, AFailedChannelLeavesThePracticeAndNothingElse) {
  AppFixture f;
  auto db = f.db();
  auto me = add_user(db, "a@studio.test", "Anna");
  Pratica p;
  p.numero = 5;
  p.creato_da_id = me;
  pratiche_table().insert(db, p);
  db.commit();
  p.responsabile_id = 999;  // gone meanwhile: the membership is refused
  testing::internal::CaptureStdout();
  chat::open_pratica_channel(db, p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[CHAT] ERRORE creazione canale chat: "), std::string::npos) << out;
  EXPECT_EQ(out.find("[CHAT] OK"), std::string::npos) << out;
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_channels WHERE type = 'pratica'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chat_channel_members"), 0);
  EXPECT_TRUE(pratiche_table().get(db, p.id));
  // The session is usable afterwards.
  EXPECT_NO_THROW(add_channel(db, "Dopo"));
}
