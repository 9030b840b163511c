// Live chat connections through the real server: the handshake, presence,
// messages with mentions and replies, edits, deletions, typing, several
// tabs of one user, and connections that fail or stall.
#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/text.h"
#include "chat_world.h"

using namespace chattest;
using novatrio::chat::chat_manager;

namespace {

std::vector<std::string> types_of(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& j : frames) out.push_back(j.value("type", ""));
  return out;
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

Json say(std::int64_t channel, const std::string& text) {
  return Json{{"type", "message"}, {"channel_id", channel}, {"message", text}};
}

}  // namespace

TEST(ChatHandshake, RefusedWithPolicyCloseUnlessTheSignedInActiveUserOfThisSite) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto carlo = w.add_user("carlo@studio.test", "Carlo");
  {
    auto db = w.f.db();
    db.exec("UPDATE utenti SET is_active = 0 WHERE id = ?", carlo);
    db.commit();
  }
  const std::string port = std::to_string(w.f.server->port());
  struct Case {
    const char* what;
    std::int64_t path_user;
    std::string cookie;
    std::optional<std::string> origin;
  } cases[] = {
      {"no cookie", anna, "", w.origin()},
      {"another user's id", bruno, w.cookies[anna], w.origin()},
      {"an inactive user", carlo, w.cookies[carlo], w.origin()},
      {"a page of another port", anna, w.cookies[anna], "http://127.0.0.1:1"},
      {"a page of another host", anna, w.cookies[anna], "http://altro.example:" + port},
      {"an https page", anna, w.cookies[anna], "https://127.0.0.1:" + port},
      {"an opaque origin", anna, w.cookies[anna], "null"},
  };
  for (const auto& c : cases) {
    auto p = w.connect_to("/chat/ws/" + std::to_string(c.path_user), {c.cookie, c.origin, {}});
    EXPECT_EQ(p->wait_closed(), 1008) << c.what;
    EXPECT_EQ(p->close_reason(), "Utente non trovato") << c.what;
  }
  EXPECT_FALSE(chat_manager(*w.f.app).is_online(anna));
  // Without Origin (a program, not a page) and with this site's, the user is let in.
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>(w.origin())}) {
    auto p = w.connect_to("/chat/ws/" + std::to_string(anna), {w.cookies[anna], origin, {}});
    p->send(Json{{"type", "get_online_users"}});
    EXPECT_EQ(p->expect("online_users")["users"][0]["user_name"], "Anna");
    p->close();
  }
  // A path id that is no integer matches no route.
  EXPECT_THROW(w.connect_to("/chat/ws/abc", {w.cookies[anna], w.origin(), {}}), boost::system::system_error);
}

// Presence goes from user to user: once however many channels they share,
// without the whole list of who is online (the page asks for it), and not
// to those who share no channel.
TEST(ChatPresence, JoinedAndLeftOncePerUserWhateverTheChannelsShared) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto carlo = w.add_user("carlo@studio.test", "Carlo");
  w.add_channel("A", {anna, bruno});
  w.add_channel("B", {anna, bruno});
  w.add_channel("Solo Anna", {anna});
  w.add_channel("Solo Carlo", {carlo});
  auto b = w.online(bruno);
  auto c = w.online(carlo);
  auto a = w.online(anna);
  auto joined = b->drain();
  ASSERT_EQ(types_of(joined), (std::vector<std::string>{"user_joined"}));
  EXPECT_EQ(keys_of(joined[0]), (std::vector<std::string>{"type", "user_id", "user_name", "timestamp"}));
  EXPECT_EQ(joined[0]["user_id"], anna);
  EXPECT_EQ(joined[0]["user_name"], "Anna");
  EXPECT_TRUE(a->drain().empty()) << "the joiner is not told of itself";
  EXPECT_TRUE(c->drain().empty()) << "no channel shared";

  a->close();
  auto left = b->drain();
  ASSERT_EQ(types_of(left), (std::vector<std::string>{"user_left"}));
  EXPECT_EQ(keys_of(left[0]), (std::vector<std::string>{"type", "user_id", "user_name", "timestamp"}));
  EXPECT_EQ(left[0]["user_name"], "Anna");
  EXPECT_TRUE(c->drain().empty());
  EXPECT_FALSE(chat_manager(*w.f.app).is_online(anna));
}

TEST(ChatMessages, MentionsOfMembersByName) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto mario = w.add_user("mario@studio.test", "Mario");
  auto mario_ciao = w.add_user("mc@studio.test", "Mario Ciao");
  auto luigi = w.add_user("luigi@studio.test", "Luigi");
  auto outsider = w.add_user("olga@studio.test", "Olga");
  auto ch = w.add_channel("Studio", {anna, mario, mario_ciao, luigi});
  auto a = w.online(anna);
  auto m = w.online(mario);
  auto mc = w.online(mario_ciao);
  struct Case {
    const char* text;
    std::vector<std::int64_t> mentioned;
  } cases[] = {
      {"@Mario, hai visto?", {mario}},
      {"@Mario ciao", {mario_ciao}},
      {"scrivi a mario@studio.it", {}},
      {"@mario e ancora @MARIO", {mario}},
      {"promemoria per @Anna", {}},  // oneself
      {"@Olga", {}},             // no member of this channel
      {"@Luigi @Mario, @Luigi", {luigi, mario}},
  };
  (void)outsider;
  for (const auto& c : cases) {
    a->send(say(ch, c.text));
    Json notice = a->expect("message");
    EXPECT_EQ(notice["mentions"], Json(c.mentioned)) << c.text;
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_mentions WHERE message_id = " + notice["message_id"].dump()),
              static_cast<std::int64_t>(c.mentioned.size()))
        << c.text;
  }
  // Mario heard of the mentions that named him, once each, after the message.
  auto frames = m->drain();
  std::vector<std::string> seen;
  for (const auto& j : frames)
    if (j["type"] == "mentioned") seen.push_back(j["message"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"@Mario, hai visto?", "@mario e ancora @MARIO", "@Luigi @Mario, @Luigi"}));
  auto first = std::find_if(frames.begin(), frames.end(), [](const Json& j) { return j["type"] == "mentioned"; });
  ASSERT_NE(first, frames.end());
  EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"type", "message_id", "channel_id", "from_user_name", "message"}));
  EXPECT_EQ((*first)["from_user_name"], "Anna");
  std::vector<std::string> heard_by_mario_ciao;
  for (const auto& j : mc->drain())
    if (j["type"] == "mentioned") heard_by_mario_ciao.push_back(j["message"]);
  EXPECT_EQ(heard_by_mario_ciao, (std::vector<std::string>{"@Mario ciao"}));
}

TEST(ChatMessages, TheNoticeRepliesAndWhatIsNotStored) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto outsider = w.add_user("olga@studio.test", "Olga");
  auto x = w.add_channel("X", {anna, bruno});
  auto y = w.add_channel("Y", {anna});
  auto a = w.online(anna);
  auto b = w.online(bruno);
  auto o = w.online(outsider);

  a->send(say(x, "  primo messaggio \n"));
  Json first = b->expect("message");
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"type", "message_id", "channel_id", "from_user_id", "from_user_name",
                                                      "message", "timestamp", "mentions", "reply_to"}));
  EXPECT_EQ(first["message"], "primo messaggio");
  EXPECT_EQ(first["from_user_name"], "Anna");
  EXPECT_EQ(first["reply_to"], nullptr);
  EXPECT_EQ(a->expect("message")["message_id"], first["message_id"]) << "the sender receives its own message";

  // A reply within the channel carries its excerpt; one into another channel is dropped.
  a->send(Json{{"channel_id", x}, {"message", "risposta"}, {"reply_to_message_id", first["message_id"]}});
  Json reply = b->expect("message");
  EXPECT_EQ(reply["reply_to"].dump(), Json({{"message_id", first["message_id"]},
                                            {"from_user_name", "Anna"},
                                            {"message", "primo messaggio"},
                                            {"timestamp", first["timestamp"]}})
                                          .dump());
  a->expect("message");
  a->send(Json{{"type", "message"}, {"channel_id", y}, {"message", "altrove"}, {"reply_to_message_id", first["message_id"]}});
  Json elsewhere = a->expect("message");
  EXPECT_EQ(elsewhere["reply_to"], nullptr);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages WHERE reply_to_message_id IS NOT NULL"), 1);

  // A reply to a deleted message shows it as deleted.
  a->send(Json{{"type", "delete_message"}, {"message_id", first["message_id"]}});
  b->expect("message_deleted");
  a->expect("message_deleted");
  b->send(Json{{"channel_id", x}, {"message", "e ora?"}, {"reply_to_message_id", first["message_id"]}});
  EXPECT_EQ(a->expect("message")["reply_to"]["message"], "[Messaggio eliminato]");

  // Blank texts, missing channels and unknown kinds store and send nothing;
  // a channel of which the sender is no member is refused.
  const auto stored = w.count("SELECT COUNT(*) FROM chat_messages");
  a->drain();
  b->drain();
  for (const Json& j : {say(x, " \t\n\u00a0 "), Json{{"message", "senza canale"}}, say(0, "canale zero"),
                        Json{{"type", "sconosciuto"}, {"channel_id", x}, {"message", "?"}}})
    a->send(j);
  o->send(say(x, "intruso"));
  EXPECT_EQ(o->expect("error")["message"], "Non sei membro di questo canale");
  EXPECT_TRUE(a->drain().empty());
  EXPECT_TRUE(b->drain().empty());
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages"), stored);
}

TEST(ChatMessages, OnlyTheAuthorEditsAndDeletes) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto ch = w.add_channel("X", {anna, bruno});
  auto a = w.online(anna);
  auto b = w.online(bruno);
  a->send(say(ch, "originale"));
  auto id = a->expect("message")["message_id"].get<std::int64_t>();
  b->drain();
  struct Case {
    Json request;
    const char* error;
  } cases[] = {
      {{{"type", "edit_message"}, {"message_id", id}, {"message", "manomesso"}}, "Puoi modificare solo i tuoi messaggi"},
      {{{"type", "delete_message"}, {"message_id", id}}, "Puoi eliminare solo i tuoi messaggi"},
      {{{"type", "edit_message"}, {"message_id", id}, {"message", "   "}}, "ID messaggio o testo mancante"},
      {{{"type", "edit_message"}, {"message", "testo"}}, "ID messaggio o testo mancante"},
      {{{"type", "edit_message"}, {"message_id", 99999}, {"message", "testo"}}, "Messaggio non trovato"},
      {{{"type", "delete_message"}}, "ID messaggio mancante"},
      {{{"type", "delete_message"}, {"message_id", 99999}}, "Messaggio non trovato"},
  };
  for (const auto& c : cases) {
    b->send(c.request);
    Json e = b->expect("error");
    EXPECT_EQ(e.dump(), Json({{"type", "error"}, {"message", c.error}}).dump()) << c.request.dump();
  }
  EXPECT_TRUE(a->drain().empty()) << "refusals go only to the one who asked";
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages WHERE message = 'originale' AND edited_at IS NULL AND is_deleted = 0"), 1);

  a->send(Json{{"type", "edit_message"}, {"message_id", id}, {"message", " corretto "}});
  for (auto& peer : {a, b}) {
    Json e = peer->expect("message_edited");
    EXPECT_EQ(keys_of(e),
              (std::vector<std::string>{"type", "message_id", "channel_id", "message", "edited_at", "reply_excerpt"}));
    EXPECT_EQ(e["message"], "corretto");
    EXPECT_TRUE(e["edited_at"].is_string());
  }
  a->send(Json{{"type", "delete_message"}, {"message_id", id}});
  Json deleted = b->expect("message_deleted");
  EXPECT_EQ(keys_of(deleted), (std::vector<std::string>{"type", "message_id", "channel_id", "reply_excerpt"}));
  EXPECT_EQ(deleted["message_id"], id);
  EXPECT_EQ(deleted["channel_id"], ch);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages WHERE is_deleted = 1 AND deleted_at IS NOT NULL"), 1);
}

TEST(ChatMessages, TypingAndTheListsAnsweredToTheAsker) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto carlo = w.add_user("carlo@studio.test", "Carlo");
  auto x = w.add_channel("X", {anna, bruno});
  auto y = w.add_channel("Y", {carlo, anna});
  auto a = w.online(anna);
  auto b = w.online(bruno);
  auto c = w.online(carlo);
  for (auto& p : {a, b, c}) p->drain();

  a->send(Json{{"type", "typing"}, {"channel_id", x}, {"is_typing", true}});
  EXPECT_EQ(b->expect("typing").dump(),
            Json({{"type", "typing"}, {"channel_id", x}, {"user_id", anna}, {"user_name", "Anna"}, {"is_typing", true}}).dump());
  c->send(Json{{"type", "typing"}, {"channel_id", x}});  // not Carlo's channel
  a->send(Json{{"type", "typing"}, {"channel_id", 0}, {"is_typing", true}});
  EXPECT_TRUE(a->drain().empty()) << "the typist is not told";
  EXPECT_TRUE(b->drain().empty());

  a->send(Json{{"type", "get_channels"}});
  Json channels = a->expect("channels")["channels"];
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0]["id"], x);
  EXPECT_EQ(channels[1]["id"], y);
  EXPECT_EQ(channels[1]["member_count"], 2);

  auto users = [](const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& u : list) out.push_back(u["user_id"]);
    return out;
  };
  // A channel's list only to its members: Bruno is no member of Y.
  struct Case {
    std::shared_ptr<ChatPeer> asker;
    Json asked;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {b, Json(nullptr), {anna, bruno, carlo}},
      {b, Json(0), {anna, bruno, carlo}},
      {b, Json(x), {anna, bruno}},
      {c, Json(y), {anna, carlo}},
  };
  for (const auto& k : cases) {
    Json q{{"type", "get_online_users"}};
    if (!k.asked.is_null()) q["channel_id"] = k.asked;
    k.asker->send(q);
    Json answer = k.asker->expect("online_users");
    EXPECT_EQ(answer["channel_id"], k.asked);
    EXPECT_EQ(users(answer["users"]), k.expected) << k.asked;
  }
}

TEST(ChatConnections, TwoTabsOfOneUser) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto ch = w.add_channel("X", {anna, bruno});
  auto b = w.online(bruno);
  auto tab1 = w.online(anna);
  auto tab2 = w.online(anna);
  EXPECT_EQ(types_of(b->drain()), (std::vector<std::string>{"user_joined"})) << "one arrival for two tabs";

  tab2->send(Json{{"type", "get_online_users"}});
  EXPECT_EQ(tab2->expect("online_users")["users"].size(), 2u) << "each user listed once";
  EXPECT_TRUE(tab1->drain().empty()) << "the answer went to the tab that asked";

  b->send(say(ch, "a tutte le schede"));
  EXPECT_EQ(tab1->expect("message")["message"], "a tutte le schede");
  EXPECT_EQ(tab2->expect("message")["message"], "a tutte le schede");
  b->expect("message");

  tab1->close();
  b->send(say(ch, "ancora qui?"));
  EXPECT_EQ(tab2->expect("message")["message"], "ancora qui?");
  EXPECT_EQ(types_of(b->drain()), (std::vector<std::string>{"message"})) << "no departure while a tab is open";
  tab2->close();
  EXPECT_EQ(types_of(b->drain()), (std::vector<std::string>{"user_left"}));
}

// However a user's last connection ends, the others see the user leave:
// one left online would show as such for everyone.
TEST(ChatConnections, ABrokenFrameEndsOnlyItsConnectionAndTheUserIsSeenLeaving) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto ch = w.add_channel("X", {anna, bruno});
  auto b = w.online(bruno);
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  for (std::string frame : {std::string("{non è JSON"), std::string("[1, 2]"), nested,
                            Json{{"channel_id", "1"}, {"message", "x"}}.dump(),
                            Json{{"type", "typing"}, {"channel_id", ch}, {"is_typing", "sì"}}.dump()}) {
    auto a = w.online(anna);
    b->drain();
    a->send_raw(frame);
    EXPECT_EQ(a->wait_closed(), 1007) << frame;
    EXPECT_FALSE(chat_manager(*w.f.app).is_online(anna)) << frame;
    auto seen = b->drain();
    ASSERT_EQ(types_of(seen), (std::vector<std::string>{"user_left"})) << frame;
    EXPECT_EQ(seen[0]["user_id"], anna);
  }
  b->send(say(ch, "funziona ancora"));
  EXPECT_EQ(b->expect("message")["message"], "funziona ancora");
}

TEST(ChatConnections, FramesLargerThanOneMebibyteCloseTheConnection) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto ch = w.add_channel("X", {anna});
  const std::size_t limit = novatrio::chat::kMaxFrameBytes;
  for (std::size_t size : {limit, limit + 1}) {
    auto a = w.online(anna);
    const std::string empty = say(ch, "").dump();
    std::string frame = empty;
    frame.insert(frame.size() - 2, std::string(size - empty.size(), 'x'));
    ASSERT_EQ(frame.size(), size);
    a->send_raw(frame);
    if (size == limit) {
      // Read whole, and refused only for its text's length.
      EXPECT_EQ(a->expect("error", std::chrono::seconds(10))["message"], novatrio::chat::kMessageTooLong);
      a->close();
    } else {
      EXPECT_EQ(a->wait_closed(), 1009);
      EXPECT_EQ(a->close_reason(), "Messaggio troppo grande");
      EXPECT_FALSE(chat_manager(*w.f.app).is_online(anna));
    }
  }
}

TEST(ChatConnections, AStopClosesWithTheReasonInItalian) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto a = w.online(anna);
  w.f.server.reset();
  EXPECT_EQ(a->wait_closed(), 1001);
  EXPECT_EQ(a->close_reason(), "Server in arresto");
}

TEST(ChatConnections, AStalledReaderDelaysNobodyAndIsDroppedWhenItsQueueOverflowsThenSeenLeaving) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto carlo = w.add_user("carlo@studio.test", "Carlo");
  auto ch = w.add_channel("X", {anna, bruno, carlo});
  auto stalled = w.online(carlo);
  auto a = w.online(anna);
  auto b = w.online(bruno);
  stalled->stop_reading();
  b->drain();
  // The largest texts a message may hold (four bytes a character), so that
  // the stalled reader's queue overflows after a few hundred.
  std::string big;
  for (int i = 0; i < 15990; ++i) big += "\U0001F4DC";
  // The departure may reach Bruno between two messages: count it wherever it comes.
  int left = 0;
  auto count_left = [&](const Json& j) {
    if (j["type"] != "user_left") return;
    EXPECT_EQ(j["user_id"], carlo);
    ++left;
  };
  auto next_message = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      auto j = b->next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!j) break;
      if ((*j)["type"] == "message") return *j;
      count_left(*j);
    }
    throw std::runtime_error("no message for Bruno");
  };
  int sent = 0;
  for (; sent < 1000 && chat_manager(*w.f.app).is_online(carlo); ++sent) {
    a->send(say(ch, std::to_string(sent) + big));
    a->expect("message", std::chrono::seconds(5));
    auto t0 = std::chrono::steady_clock::now();
    Json got = next_message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "message " << sent;
    EXPECT_EQ(got["message"].get<std::string>().substr(0, std::to_string(sent).size()), std::to_string(sent));
  }
  EXPECT_FALSE(chat_manager(*w.f.app).is_online(carlo)) << "still registered after " << sent << " messages";
  EXPECT_TRUE(chat_manager(*w.f.app).is_online(bruno));
  for (const auto& j : b->drain()) count_left(j);
  EXPECT_EQ(left, 1);
}

// When a user's access is revoked (a password change, a deactivation) every
// open connection of theirs ends at once, and what it sends meanwhile is
// not delivered.
TEST(ChatConnections, RevokedAccessClosesEveryConnectionOfTheUserAtOnce) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto ch = w.add_channel("X", {anna, bruno});
  auto b = w.online(bruno);
  std::vector<std::shared_ptr<ChatPeer>> tabs{w.online(anna), w.online(anna), w.online(anna)};
  b->drain();
  for (const auto& hook : w.f.app->user_access_revoked_hooks) hook(anna);
  EXPECT_FALSE(chat_manager(*w.f.app).is_online(anna));
  try {
    tabs[0]->send(say(ch, "ancora qui"));
  } catch (const std::exception&) {
    // Already closed on this side too.
  }
  for (auto& t : tabs) {
    EXPECT_EQ(t->wait_closed(), 1008);
    EXPECT_EQ(t->close_reason(), "Accesso revocato");
  }
  EXPECT_EQ(types_of(b->drain()), (std::vector<std::string>{"user_left"}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages"), 0);
  EXPECT_TRUE(chat_manager(*w.f.app).is_online(bruno));
}

// A restore replaces channels and memberships: every open connection ends,
// and its page reconnects to live sets read from the restored database.
TEST(ChatConnections, ARestoreClosesEveryConnection) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  w.add_channel("X", {anna, bruno});
  std::vector<std::shared_ptr<ChatPeer>> peers{w.online(anna), w.online(bruno), w.online(bruno)};
  for (const auto& hook : w.f.app->restore_completed_hooks) hook();
  for (auto& p : peers) EXPECT_EQ(p->wait_closed(), 1012);
  EXPECT_FALSE(chat_manager(*w.f.app).is_online(anna));
  EXPECT_FALSE(chat_manager(*w.f.app).is_online(bruno));
}

// A direct conversation's presence list is its two participants' to read:
// asked by anyone else, it is refused like any request on a channel that
// is not theirs.
TEST(ChatPresence, TheListOfAConversationOfOthersIsRefused) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto carlo = w.add_user("carlo@studio.test", "Carlo");
  std::int64_t dm = 0;
  {
    auto db = w.f.db();
    novatrio::ChatChannel c;
    c.type = novatrio::chat_type::dm;
    c.name = "DM: Anna & Bruno";
    c.created_at = novatrio::chat_now();
    novatrio::chat_channels_table().insert(db, c);
    novatrio::add_channel_member(db, c.id, anna, novatrio::chat_role::member);
    novatrio::add_channel_member(db, c.id, bruno, novatrio::chat_role::member);
    db.commit();
    dm = c.id;
  }
  auto a = w.online(anna);
  auto b = w.online(bruno);
  auto c = w.online(carlo);
  c->send(Json{{"type", "get_online_users"}, {"channel_id", dm}});
  EXPECT_EQ(c->expect("error")["message"], "Non sei membro di questo canale");
  for (const auto& j : c->drain()) EXPECT_NE(j["type"], "online_users");
  a->send(Json{{"type", "get_online_users"}, {"channel_id", dm}});
  EXPECT_EQ(a->expect("online_users")["users"].size(), 2u);
}

// The replies quoting a message change with it on every page: the edit and
// the deletion carry the excerpt a reply now shows.
TEST(ChatMessages, EditsAndDeletionsCarryTheExcerptOfTheRepliesQuotingThem) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto ch = w.add_channel("X", {anna, bruno});
  auto a = w.online(anna);
  auto b = w.online(bruno);
  a->send(say(ch, "Lucia, riservato: stipendi 2027"));
  auto id = b->expect("message")["message_id"];
  b->send(Json{{"channel_id", ch}, {"message", "visto"}, {"reply_to_message_id", id}});
  EXPECT_EQ(b->expect("message")["reply_to"]["message"], "Lucia, riservato: stipendi 2027");
  a->drain();
  auto quoted_now = [&] {
    b->send(Json{{"channel_id", ch}, {"message", "e ora?"}, {"reply_to_message_id", id}});
    return b->expect("message")["reply_to"];
  };
  const std::string long_text = "Corretto: " + std::string(150, 'x');
  a->send(Json{{"type", "edit_message"}, {"message_id", id}, {"message", long_text}});
  Json edited = b->expect("message_edited");
  EXPECT_EQ(edited["reply_excerpt"]["message"], novatrio::utf8_prefix(long_text, 100));
  EXPECT_EQ(edited["reply_excerpt"].dump(), quoted_now().dump());
  a->send(Json{{"type", "delete_message"}, {"message_id", id}});
  Json deleted = b->expect("message_deleted");
  EXPECT_EQ(deleted["reply_excerpt"]["message"], "[Messaggio eliminato]");
  EXPECT_EQ(deleted["reply_excerpt"].dump(), quoted_now().dump());
}
