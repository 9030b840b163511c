// The channel routes through the real server: the listing with unread
// counts, creation, direct conversations, joining and leaving, roles,
// removal, settings, archiving, deletion and the notification preference,
// with the live notices they send.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/registry/pratiche.h"
#include "chat_routes_support.h"

using namespace chattest;

namespace {

// Returns a copy, so the entry outlives a listing that was only a temporary. A missing channel
// gives JSON null, which callers test with is_null.
Json entry_of(const Json& listing, std::int64_t channel) {
  for (const auto& e : listing["channels"])
    if (e["id"] == channel) return e;
  return nullptr;
}

}  // namespace

// Follows one channel through three views: a member's before and after reading, a system
// administrator's from outside and then as a member, and an outsider's.
TEST(ChatChannelList, UnreadCountsAndTheAdministratorsWiderView) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto capo = w.colleague("Capo", true);
  auto ch = w.add_channel("Studio", {anna, bruno});
  {
    auto db = w.f.db();
    // Puts the joining half a second after the first message's time, so that message falls before
    // it and the later ones after.
    db.exec("UPDATE chat_channel_members SET joined_at = '2026-03-05 08:00:00.500000' WHERE channel_id = ?", ch);
    db.commit();
  }
  w.write(ch, bruno, "prima dell'ingresso");  // 08:00:00, before the joining
  w.write(ch, bruno, "uno");
  w.write(ch, bruno, "cancellato", true);    // deleted messages count in the listing
  w.write(ch, anna, "mio");                  // one's own never count

  auto mine = w.get(anna, "/chat/api/channels").json();
  Json e = entry_of(mine, ch);
  ASSERT_FALSE(e.is_null());
  // Of the four messages, the one before the joining and Anna's own drop out, which leaves "uno"
  // and the deleted one. With no reading recorded yet, the joining is where counting starts.
  EXPECT_EQ(e["unread_count"], 2);
  EXPECT_TRUE(e["last_read_at"].is_null());
  EXPECT_FALSE(e.contains("is_admin_view"));

  // Marking as read sets last_read_at, and from then on the count starts there, so it falls to
  // zero although no message changed.
  ASSERT_EQ(w.post(anna, ch_url(ch, "/read")).status, 200);
  e = entry_of(w.get(anna, "/chat/api/channels").json(), ch);
  EXPECT_EQ(e["unread_count"], 0);
  EXPECT_TRUE(e["last_read_at"].is_string());

  // A system administrator sees every channel; those it is no member of
  // with all their messages unread, but their history stays closed.
  auto all = w.get(capo, "/chat/api/channels").json();
  e = entry_of(all, ch);
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["is_admin_view"], true);
  // The outside view has no joining time and leaves nobody's messages out, so all four count, even
  // the one Anna never had as unread.
  EXPECT_EQ(e["unread_count"], 4);
  EXPECT_EQ(w.get(capo, ch_url(ch, "/messages")).status, 403);
  EXPECT_FALSE(entry_of(w.get(bruno, "/chat/api/channels").json(), ch).contains("is_admin_view"));
  // Joining makes the administrator an ordinary member: the history opens and the is_admin_view
  // key disappears from the entry instead of turning false.
  EXPECT_EQ(w.post(capo, ch_url(ch, "/join")).json()["message"], "Unito al canale");
  EXPECT_EQ(w.get(capo, ch_url(ch, "/messages")).status, 200);
  EXPECT_FALSE(entry_of(w.get(capo, "/chat/api/channels").json(), ch).contains("is_admin_view"));
  // A non-administrator sees only its memberships.
  auto dina = w.colleague("Dina");
  EXPECT_TRUE(entry_of(w.get(dina, "/chat/api/channels").json(), ch).is_null());
}

// The refusals run first, so the count after them can be zero. The successful creation that
// follows checks members, roles, notice and live set together.
TEST(ChatChannelCreate, RefusalsMembersAndTheNotice) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto capo = w.colleague("Capo", true);
  // The query holds the channel's own data and the body an array of member ids. An empty detail
  // marks a 422, where only the status is compared.
  struct Case {
    std::string query, body;
    int status;
    std::string detail;
  } refused[] = {
      {"name=X&type=dm", "", 400, "Tipo canale non valido"},
      {"name=X&type=public", "", 400, "Tipo canale non valido"},
      {"name=X&type=pratica", "", 400, "pratica_id richiesto per canali pratica"},
      {"name=X&pratica_id=abc", "", 422, ""},
      {"type=group", "", 422, ""},
      {"name=X", "{\"a\": 1}", 422, ""},
      {"name=X", "[1, \"due\"]", 422, ""},
  };
  for (const auto& c : refused) {
    auto r = w.call(anna, "POST", "/chat/api/channels?" + c.query, c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << c.query << " " << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.query;
    }
  }
  // Public channels stay out of the count, so a default channel of that type cannot disturb it.
  // Zero shows that no refused request stored a channel before failing.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_channels WHERE type != 'public'"), 0);

  // Bruno connects before the creation, because the notice goes to those who are online at that
  // moment.
  auto peer = w.online(bruno);
  // The list mixes a plain member, a system administrator, the creator herself and an id that
  // belongs to nobody, so four ids must end as three members.
  Json ids = Json::array({bruno, capo, anna, 9999});
  // No type is given, and the channel comes out as a group.
  auto r = w.call(anna, "POST", "/chat/api/channels?name=" + q("Causa Rossi") + "&description=Atti", ids.dump(),
                  "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ch = r.json()["channel"];
  EXPECT_EQ(ch["name"], "Causa Rossi");
  EXPECT_EQ(ch["type"], "group");
  EXPECT_EQ(ch["member_count"], 3);  // the unknown id is skipped, the creator counted once
  auto id = ch["id"].get<std::int64_t>();
  // Opens a database handle for each question and reads the stored role, since the reply is not
  // where the roles are checked.
  auto roles = [&](std::int64_t u) {
    auto db = w.f.db();
    return db.scalar<std::string>("SELECT role FROM chat_channel_members WHERE channel_id = ? AND utente_id = ?", id, u);
  };
  EXPECT_EQ(roles(anna), "admin");
  EXPECT_EQ(roles(capo), "admin");  // a system administrator named as member
  EXPECT_EQ(roles(bruno), "member");
  auto notice = peer->expect("channel_created");
  EXPECT_EQ(notice["channel"]["id"], id);
  // The new channel reaches the member's live set at once.
  EXPECT_TRUE(novatrio::chat::chat_manager(*w.f.app).in_live_set(bruno, id));
  // A practice may have several channels; one that does not exist has none.
  {
    auto db = w.f.db();
    // Written straight into the table, so no channel comes with the practice as one does through
    // create_pratica.
    db.exec("INSERT INTO pratiche (id, numero) VALUES (7, 7)");
    db.commit();
  }
  r = w.call(anna, "POST", "/chat/api/channels?name=P&type=pratica&pratica_id=7");
  EXPECT_EQ(r.json()["channel"]["pratica_numero"], 7) << r.body;
  // A well-formed id without a practice is a 404, whereas a missing id gave 400 and one that is no
  // number 422.
  r = w.call(anna, "POST", "/chat/api/channels?name=P&type=pratica&pratica_id=77");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Pratica non trovata");
}

// Checks the refused bodies first, then the pair found again from either side, and last how a
// third member ends that match.
TEST(ChatDirect, FoundAgainOnlyWhileItHoldsExactlyTheTwo) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto carlo = w.colleague("Carlo");
  // A missing id, a zero and an empty text all count as not given. Other text or a list is given
  // but no number, and a body that is no JSON object fails earlier with 422.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } refused[] = {
      {"{}", 400, "other_user_id richiesto nel body"},
      {"{\"other_user_id\": 0}", 400, "other_user_id richiesto nel body"},
      {"{\"other_user_id\": \"\"}", 400, "other_user_id richiesto nel body"},
      {"{\"other_user_id\": \"abc\"}", 400, "other_user_id deve essere un numero"},
      {"{\"other_user_id\": [1]}", 400, "other_user_id deve essere un numero"},
      {"{\"other_user_id\": " + std::to_string(anna) + "}", 400, "Non puoi creare un DM con te stesso"},
      {"{\"other_user_id\": 4242}", 404, "Utente non trovato"},
      {"[1]", 422, ""},
      {"non json", 422, ""},
  };
  for (const auto& c : refused) {
    auto r = w.call(anna, "POST", "/chat/api/create-dm", c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.body;
    }
  }

  // Both are connected before the creation: one must receive the notice, and the other's silence
  // means something only while she is listening.
  auto anna_peer = w.online(anna);
  auto bruno_peer = w.online(bruno);
  // The id goes out as text here and as a number further down; digits in a string are accepted as
  // well.
  auto r = w.as(anna).post_json("/chat/api/create-dm", Json{{"other_user_id", std::to_string(bruno)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["existed"], false);
  auto dm = r.json()["channel"];
  EXPECT_EQ(dm["name"], "DM: Anna & Bruno");
  EXPECT_EQ(dm["type"], "dm");
  EXPECT_EQ(bruno_peer->expect("channel_created")["channel"]["id"], dm["id"]);
  // Bruno's notice has already arrived, so a notice for Anna would be on its way too; the short
  // wait gives it time to show.
  for (const auto& j : anna_peer->drain(200ms)) EXPECT_NE(j["type"], "channel_created");  // the other participant only

  // The pair has no direction: Bruno asking for Anna gets the conversation that Anna opened, not a
  // second one.
  r = w.as(bruno).post_json("/chat/api/create-dm", Json{{"other_user_id", anna}});
  EXPECT_EQ(r.json()["existed"], true);
  EXPECT_EQ(r.json()["channel"]["id"], dm["id"]);

  // Nobody else can step into a direct conversation.
  auto dm_id = dm["id"].get<std::int64_t>();
  r = w.post(carlo, ch_url(dm_id, "/join"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["detail"], "Non puoi unirti a una conversazione diretta.");
  EXPECT_EQ(w.get(carlo, ch_url(dm_id, "/messages")).status, 403);
  // A third membership (written by hand) makes it another conversation.
  {
    auto db = w.f.db();
    // Added through the database function because the join route refuses direct conversations, as
    // just checked.
    novatrio::add_channel_member(db, dm_id, carlo, "member");
    db.commit();
  }
  // The old conversation still holds both of them, but three members are no match, so a new
  // channel is made rather than Carlo reading along.
  r = w.as(anna).post_json("/chat/api/create-dm", Json{{"other_user_id", bruno}});
  EXPECT_EQ(r.json()["existed"], false);
  EXPECT_NE(r.json()["channel"]["id"], dm["id"]);
}

// Bruno's path through one channel, from outsider to member and out again. Anna stays connected to
// catch the notices, so the steps depend on their order.
TEST(ChatMembership, JoinLeaveAndWhatMembersRead) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto ch = w.add_channel("Gruppo", {anna});
  auto anna_peer = w.online(anna);
  auto bruno_peer = w.online(bruno);

  EXPECT_EQ(w.post(bruno, ch_url(999, "/join")).json()["detail"], "Canale non trovato");
  // The outsider is refused by all three reading routes with the same words, so none of them gives
  // away more than the others.
  for (const char* what : {"/members", "/info", "/members-detailed"}) {
    auto r = w.get(bruno, ch_url(ch, what));
    EXPECT_EQ(r.status, 403) << what;
    EXPECT_EQ(r.json()["detail"], "Non sei membro di questo canale") << what;
  }
  auto r = w.post(bruno, ch_url(ch, "/join"));
  EXPECT_EQ(r.json()["message"], "Unito al canale");
  EXPECT_EQ(r.json()["channel"]["member_count"], 2);
  auto joined = anna_peer->expect("user_joined_channel");
  EXPECT_EQ(joined["user_id"], bruno);
  EXPECT_EQ(joined["user_name"], "Bruno");
  // Joining twice is no error: the reply holds just the message, without a channel, and the count
  // below shows that no second membership was stored.
  r = w.post(bruno, ch_url(ch, "/join"));
  EXPECT_EQ(r.json(), Json({{"message", "Già membro del canale"}}));
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_channel_members WHERE channel_id = " + std::to_string(ch)), 2);

  auto members = w.get(anna, ch_url(ch, "/members")).json();
  // The whole array is compared, so the order and the exact set of fields are fixed too: a further
  // field about a colleague would fail here.
  EXPECT_EQ(members["members"], Json::parse(R"([{"id":)" + std::to_string(anna) +
                                            R"(,"name":"Anna","email":"anna@studio.test"},{"id":)" +
                                            std::to_string(bruno) + R"(,"name":"Bruno","email":"bruno@studio.test"}])"));
  w.write(ch, bruno, "ciao");
  w.write(ch, bruno, "via", true);
  // Anna gets the role so the list has an administrator to put first, while Bruno, who asks, stays
  // a plain member and may not manage.
  w.set_role(ch, anna, "admin");
  auto detailed = w.get(bruno, ch_url(ch, "/members-detailed")).json();
  EXPECT_EQ(detailed["my_role"], "member");
  EXPECT_EQ(detailed["can_manage"], false);
  ASSERT_EQ(detailed["members"].size(), 2u);
  EXPECT_EQ(detailed["members"][0]["nome"], "Anna");  // administrators first
  // Bruno wrote two messages and one is deleted. The details count only the remaining one, unlike
  // the unread count in the listing, which includes deleted messages.
  EXPECT_EQ(detailed["members"][1]["message_count"], 1);
  EXPECT_EQ(detailed["members"][1]["is_me"], true);
  auto info = w.get(bruno, ch_url(ch, "/info")).json();
  EXPECT_EQ(info["message_count"], 1);
  EXPECT_EQ(info["member_count"], 2);
  // Where no creator can be named, the reply carries this fixed word and not null; the missing
  // practice on the next line is null.
  EXPECT_EQ(info["created_by_name"], "Sconosciuto");
  EXPECT_TRUE(info["pratica"].is_null());
  EXPECT_EQ(info["user_role"], "member");
  EXPECT_EQ(info["notifications_enabled"], true);

  // The switch belongs to Bruno's membership and shows in his own /info. A value that is no
  // boolean is a 422.
  r = w.post(bruno, ch_url(ch, "/preferences/notifications?enabled=false"));
  EXPECT_EQ(r.json(), Json({{"success", true}, {"notifications_enabled", false}}));
  EXPECT_EQ(w.get(bruno, ch_url(ch, "/info")).json()["notifications_enabled"], false);
  EXPECT_EQ(w.post(bruno, ch_url(ch, "/preferences/notifications?enabled=forse")).status, 422);

  EXPECT_EQ(w.post(bruno, ch_url(ch, "/leave")).json()["message"], "Abbandonato canale");
  auto left = anna_peer->expect("user_left_channel");
  EXPECT_EQ(left["user_id"], bruno);
  // Leaving clears the live set at once, without waiting for Bruno's open connection to end.
  EXPECT_FALSE(novatrio::chat::chat_manager(*w.f.app).in_live_set(bruno, ch));
  // With the membership gone, leaving again and setting the preference both answer 404, since
  // there is no row left to change.
  r = w.post(bruno, ch_url(ch, "/leave"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(w.post(bruno, ch_url(ch, "/preferences/notifications?enabled=true")).status, 404);
}

// The refused cases change nothing, so the rights set up at the start still hold when the role
// change and the removal follow.
TEST(ChatRoles, ChecksInOrderAndRemovalReachesTheRemoved) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto capo = w.colleague("Capo", true);
  auto ch = w.add_channel("Gruppo", {anna, bruno, capo});
  auto other = w.add_channel("Altro", {bruno});
  w.set_role(ch, anna, "admin");
  // These are ids of memberships, not of users. The foreign one exists but belongs to another
  // channel, so a lookup that ignored the channel would wrongly find it.
  auto anna_m = w.membership(ch, anna), bruno_m = w.membership(ch, bruno), foreign = w.membership(other, bruno);
  auto role_url = [&](std::int64_t m, const std::string& role) {
    return ch_url(ch, "/members/" + std::to_string(m) + "/role?role=" + role);
  };
  // The first two rows are wrong in several ways at once, and the detail shows which check comes
  // first: the caller's right, then the role's name, then the membership, then whether it is one's
  // own.
  struct Case {
    std::int64_t who;
    std::string url;
    int status;
    std::string detail;
  } cases[] = {
      {capo, role_url(foreign, "boss"), 403, "Solo gli admin possono cambiare ruoli"},  // no right from is_admin
      {anna, role_url(foreign, "boss"), 400, "Ruolo non valido"},
      {anna, role_url(foreign, "admin"), 404, "Membro non trovato"},
      {anna, role_url(anna_m, "member"), 400, "Non puoi cambiare il tuo stesso ruolo"},
  };
  for (const auto& c : cases) {
    auto r = w.post(c.who, c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.json()["detail"], c.detail) << c.url;
  }
  auto r = w.post(anna, role_url(bruno_m, "admin"));
  EXPECT_EQ(r.json(), Json({{"message", "Ruolo cambiato a admin"}, {"new_role", "admin"}}));
  // Bruno goes back to plain member, because the first removal below must fail for lack of the
  // role.
  w.post(anna, role_url(bruno_m, "member"));

  auto del = [&](std::int64_t who, std::int64_t m) {
    return w.call(who, "DELETE", ch_url(ch, "/members/" + std::to_string(m)));
  };
  EXPECT_EQ(del(bruno, anna_m).json()["detail"], "Solo gli admin possono rimuovere membri");
  EXPECT_EQ(del(anna, foreign).json()["detail"], "Membro non trovato");
  EXPECT_EQ(del(anna, anna_m).json()["detail"], "Non puoi rimuovere te stesso. Usa 'Lascia canale'");

  // Bruno is online before the removal, to receive the notice and then to show that nothing more
  // reaches him on the same connection.
  auto bruno_peer = w.online(bruno);
  r = del(anna, bruno_m);
  EXPECT_EQ(r.json()["message"], "Bruno rimosso dal canale");
  auto notice = bruno_peer->expect("user_left_channel");
  // Compared as a whole. A removal uses utente_id, utente_nome and removed_by, while the notice of
  // a voluntary leaving carries user_id under the same type.
  EXPECT_EQ(notice, Json({{"type", "user_left_channel"},
                          {"channel_id", ch},
                          {"utente_id", bruno},
                          {"utente_nome", "Bruno"},
                          {"removed_by", "Anna"}}));
  // After the notice the channel's messages no longer reach the removed member.
  auto anna_peer = w.online(anna);
  anna_peer->send(Json{{"type", "message"}, {"channel_id", ch}, {"message", "dopo"}});
  // Anna receiving her own message proves that it was sent out. Without this wait, Bruno's silence
  // could simply mean that it was still on its way.
  anna_peer->expect("message");
  for (const auto& j : bruno_peer->drain(200ms)) EXPECT_NE(j["type"], "message");
}

// Each refused case leaves the channel as it was, which the name shows afterwards; the accepted
// change then tests the limits from the inside.
TEST(ChatSettings, ChecksNothingHalfStoredAndTheNotice) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto ch = w.add_channel("Gruppo", {anna});
  w.set_role(ch, anna, "admin");
  // The two accented letters take two bytes each, so a limit counted in bytes would refuse this
  // name at 102 although it has exactly 100 characters.
  const std::string hundred = std::string(98, 'a') + "\xC3\xA8\xC3\xA0";  // 100 characters, 102 bytes
  // The name is trimmed before it is measured: " x " counts as one character and is too short. One
  // more letter on the long name makes 101.
  struct Case {
    std::string query;
    int status;
    std::string detail;
  } cases[] = {
      {"name=" + q(" x "), 400, "Nome troppo corto (minimo 2 caratteri)"},
      {"name=" + q(hundred + "b"), 400, "Nome troppo lungo (massimo 100 caratteri)"},
      {"name=Nuovo&channel_type=public", 400, "Tipo non valido. Valori ammessi: group, pratica, dm"},
      {"name=Nuovo&channel_type=dm", 400, "Non è possibile cambiare tipo da/verso messaggi diretti"},
  };
  for (const auto& c : cases) {
    auto r = w.call(anna, "PUT", ch_url(ch, "/settings?" + c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.json()["detail"], c.detail) << c.query;
  }
  // Two of the refused requests carried the valid name "Nuovo" beside a bad type. The old name
  // shows that all values are checked before any is stored.
  EXPECT_EQ(w.channel_name(ch), "Gruppo");  // refused wholly

  auto peer = w.online(anna);
  // The spaces around the name would make it 102 characters, so it passes only when trimmed first.
  // A description of spaces is stored as null, and group may become pratica.
  auto r = w.call(anna, "PUT", ch_url(ch, "/settings?name=" + q(" " + hundred + " ") + "&description=" + q("  ") +
                                                "&channel_type=pratica"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "Impostazioni aggiornate");
  EXPECT_EQ(r.json()["channel"]["name"], hundred);
  EXPECT_TRUE(r.json()["channel"]["description"].is_null());
  EXPECT_EQ(r.json()["channel"]["type"], "pratica");
  EXPECT_EQ(peer->expect("channel_updated")["channel"]["name"], hundred);

  // A direct conversation keeps its kind.
  auto bruno = w.colleague("Bruno");
  auto dm = w.as(anna).post_json("/chat/api/create-dm", Json{{"other_user_id", bruno}}).json()["channel"]["id"].get<std::int64_t>();
  // The role is set by hand so that the refusal below comes from the channel's kind and not from a
  // missing right.
  w.set_role(dm, anna, "admin");
  r = w.call(anna, "PUT", ch_url(dm, "/settings?channel_type=group"));
  EXPECT_EQ(r.json()["detail"], "Non è possibile cambiare tipo da/verso messaggi diretti");
}

// The two users differ in being a system administrator, and the answers are the same for both:
// managing a channel depends on the role in it, not on the account.
TEST(ChatSettings, TheDefaultChannelHasNoAdministratorSoNobodyManagesIt) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto capo = w.colleague("Capo", true);
  auto gen = w.general();
  for (auto who : {anna, capo}) {
    EXPECT_EQ(w.call(who, "PUT", ch_url(gen, "/settings?name=Altro")).json()["detail"],
              "Solo gli admin possono modificare le impostazioni");
    EXPECT_EQ(w.post(who, ch_url(gen, "/archive")).json()["detail"], "Solo gli admin possono archiviare canali");
    EXPECT_EQ(w.call(who, "DELETE", ch_url(gen)).json()["detail"], "Solo gli admin possono eliminare canali");
    EXPECT_EQ(w.call(who, "DELETE", ch_url(gen)).status, 403);
  }
  // Both rename attempts left the name alone, and the channel is still there after four requests
  // to delete it.
  EXPECT_EQ(w.channel_name(gen), "Chat Generale");
}

// Three channels of the same owner: an ordinary one is archived twice, the other two carry the
// general name in altered forms.
TEST(ChatArchive, OneMarkerTwoNoticesAndTheGeneralNameProtected) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto ch = w.add_channel("Causa", {anna});
  // The protected name appears once in other letter case and once behind the archive marker, so a
  // plain comparison of names would miss both.
  auto general_group = w.add_channel("CHAT generale", {anna});
  auto archived_general = w.add_channel("[ARCHIVIATO] Chat Generale", {anna});
  // Anna is administrator of all three, so a refusal can only come from the name.
  for (auto c : {ch, general_group, archived_general}) w.set_role(c, anna, "admin");
  {
    auto db = w.f.db();
    db.exec("UPDATE chat_channels SET description = 'Atti' WHERE id = ?", ch);
    db.commit();
  }
  auto peer = w.online(anna);
  // The second round gets the same answer and sends its notice again, but must not add a second
  // marker.
  for (int i = 0; i < 2; ++i) {
    auto r = w.post(anna, ch_url(ch, "/archive"));
    EXPECT_EQ(r.json(), Json({{"message", "Canale archiviato"}}));
    EXPECT_EQ(peer->expect("channel_archived")["archived_by"], "Anna");
  }
  EXPECT_EQ(w.channel_name(ch), "[ARCHIVIATO] Causa");
  {
    auto db = w.f.db();
    auto d = db.scalar<std::string>("SELECT description FROM chat_channels WHERE id = ?", ch);
    // The date varies from run to run, so a pattern stands for it. The match covers the whole
    // text: a second note in front, or a lost "Atti", would fail.
    EXPECT_TRUE(std::regex_match(d, std::regex(R"(Archiviato il \d\d/\d\d/\d{4} da Anna\. Atti)"))) << d;
  }
  EXPECT_EQ(w.post(anna, ch_url(general_group, "/archive")).json()["detail"], "Non puoi archiviare il canale generale");
  EXPECT_EQ(w.call(anna, "DELETE", ch_url(general_group)).json()["detail"], "Non puoi eliminare il canale generale");
  EXPECT_EQ(w.call(anna, "DELETE", ch_url(archived_general)).json()["detail"], "Non puoi eliminare il canale generale");
  // The same channel that may not be deleted may be archived again, because its name already
  // carries the marker.
  EXPECT_EQ(w.post(anna, ch_url(archived_general, "/archive")).status, 200);  // already marked: archived again
}

// The channel gets members, a reply and a reaction before it is deleted, so rows that point to
// each other have to go as well.
TEST(ChatDelete, NoticeFirstThenEverythingOfTheChannelGoes) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto ch = w.add_channel("Da eliminare", {anna, bruno});
  w.set_role(ch, anna, "admin");
  auto first = w.write(ch, bruno, "primo");
  auto answer = w.write(ch, anna, "risposta");
  {
    auto db = w.f.db();
    // Links the second message to the first; the deletion has to cope with messages of one channel
    // that refer to one another.
    db.exec("UPDATE chat_messages SET reply_to_message_id = ? WHERE id = ?", first, answer);
    db.exec("INSERT INTO chat_reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, '👍', '2026-03-05')",
            first, anna);
    db.commit();
  }
  auto bruno_peer = w.online(bruno);
  // A plain member is refused first, while everything still exists, so the 403 is about his role.
  EXPECT_EQ(w.call(bruno, "DELETE", ch_url(ch)).status, 403);
  auto r = w.call(anna, "DELETE", ch_url(ch));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "Canale eliminato definitivamente");
  // Bruno still hears of the deletion although it takes his membership too, so the recipients must
  // be known before the rows go.
  EXPECT_EQ(bruno_peer->expect("channel_deleted")["deleted_by"], "Anna");
  // Each text is the end of a query and is completed with the channel's id.
  for (const char* t : {"chat_channels WHERE id = ", "chat_channel_members WHERE channel_id = ",
                        "chat_messages WHERE channel_id = "})
    EXPECT_EQ(w.count(std::string("SELECT COUNT(*) FROM ") + t + std::to_string(ch)), 0) << t;
  // The whole table can be counted, because the one reaction in it belonged to the deleted
  // channel.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_reactions"), 0);
  EXPECT_EQ(w.call(anna, "DELETE", ch_url(ch)).status, 403);  // gone: no administrator either
}

// A deleted channel's id names no later channel, and the channel leaves
// its members' live sets at once, also when a practice takes its channel
// with it: the former members hear nothing of the next conversation.
TEST(ChatDelete, FormerMembersHearNothingOfLaterChannels) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto lucia = w.colleague("Lucia");
  auto& manager = novatrio::chat::chat_manager(*w.f.app);
  // Creates the practice as Anna with Bruno responsible, then looks up the channel that came with
  // it; Bruno's live set is checked on it later. Standard output is captured during the creation
  // to keep it out of the test's report.
  auto practice_channel = [&](int numero) {
    auto db = w.f.db();
    auto me = *novatrio::utenti_table().get(db, anna);
    novatrio::Pratica p;
    p.responsabile_id = bruno;
    testing::internal::CaptureStdout();
    EXPECT_EQ(novatrio::create_pratica(*w.f.app, db, me, p, numero), std::nullopt);
    testing::internal::GetCapturedStdout();
    return std::pair{p.id, db.scalar<std::int64_t>("SELECT id FROM chat_channels WHERE pratica_id = ?", p.id)};
  };
  // The REST route is called with a bearer token instead of the page's session, so Anna signs in
  // for one once, before the cases begin.
  auto token = w.f.client().post_json("/api/auth/login", {{"email", "anna@studio.test"}, {"password", kColleaguePassword}})
                   .json()["token"]
                   .get<std::string>();
  // Both steps are functions, so each channel is made only when its turn comes, after the previous
  // one was deleted and the next conversation opened. Made in advance, the ids would not follow
  // one another this way.
  struct Case {
    const char* how;
    std::function<std::int64_t()> open;     // the channel
    std::function<void(std::int64_t)> end;  // its deletion
  };
  // Carries the practice's id from opening to ending, since the ending is given only the channel.
  // The functions refer to it, so it has to stand before them and outlive them.
  std::int64_t pratica = 0;
  const Case cases[] = {
      {"the channel deleted",
       [&] {
         auto ch = w.add_channel("Stipendi", {anna, bruno});
         w.set_role(ch, anna, "admin");
         return ch;
       },
       [&](std::int64_t ch) { EXPECT_EQ(w.call(anna, "DELETE", ch_url(ch)).status, 200); }},
      {"its practice deleted on the page",
       [&] {
         auto [p, ch] = practice_channel(41);
         pratica = p;
         return ch;
       },
       [&](std::int64_t) {
         EXPECT_EQ(w.call(anna, "POST", "/pratiche/" + std::to_string(pratica) + "/delete").status, 303);
       }},
      {"its practice deleted through the REST interface",
       [&] {
         auto [p, ch] = practice_channel(42);
         pratica = p;
         return ch;
       },
       [&](std::int64_t) {
         auto r = w.f.client().request("DELETE", "/api/v1/pratiche/" + std::to_string(pratica), {}, {},
                                       {{"Authorization", "Bearer " + token}});
         EXPECT_EQ(r.status, 204) << r.body;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.how);
    auto ch = k.open();
    // Bruno connects once the channel exists and he is a member, so his live set includes it from
    // the start.
    auto b = w.online(bruno);
    // If this did not hold, the absence checked after the deletion would prove nothing, so the
    // test stops here.
    ASSERT_TRUE(manager.in_live_set(bruno, ch));
    k.end(ch);
    EXPECT_FALSE(manager.in_live_set(bruno, ch));
    auto live = manager.live_channels();
    // Looks across the live sets of all users, so an entry left over for Anna would be found as
    // well as one for Bruno.
    EXPECT_EQ(std::count(live.begin(), live.end(), ch), 0) << "in nobody's live set";

    // A direct conversation between two others, made next.
    auto other = w.colleague(std::string("Collega") + std::to_string(ch));
    // The new colleague's name contains the channel's id, which differs from case to case, so no
    // two cases create the same account.
    auto made = w.as(lucia).post_json("/chat/api/create-dm", Json{{"other_user_id", other}});
    ASSERT_EQ(made.status, 200) << made.body;
    auto dm = made.json()["channel"]["id"].get<std::int64_t>();
    // The core of the test. If the deleted channel's id were given out again, the new conversation
    // would have the number that a leftover live set entry still names.
    EXPECT_GT(dm, ch);
    auto l = w.online(lucia);
    l->send(Json{{"type", "typing"}, {"channel_id", dm}, {"is_typing", true}});
    l->send(Json{{"type", "message"}, {"channel_id", dm}, {"message", "Lucia, riservato: stipendi 2027"}});
    // Lucia gets her own message back, so both it and the typing signal sent before it have been
    // handled by the time Bruno's connection is read.
    l->expect("message");
    // Bruno may still have the notice of the deletion waiting, so only messages and typing signals
    // are forbidden, not every event.
    for (const auto& j : b->drain()) {
      EXPECT_NE(j["type"], "message") << j.dump();
      EXPECT_NE(j["type"], "typing") << j.dump();
    }
    // Both connections are closed, so the next case starts with new ones and no event of this case
    // is read there.
    l->close();
    b->close();
  }
}

TEST(ChatRoutes, AnonymousRequestsGoToTheSignIn) {
  RouteWorld w;
  // This client never signed in. The interface routes answer it like the page does, with a
  // redirect to the sign-in rather than a 401.
  auto c = w.f.client();
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/chat"}, {"GET", "/chat/api/channels"}, {"POST", "/chat/api/create-dm"},
           {"DELETE", "/chat/api/channels/1"}, {"POST", "/chat/api/attachments/upload"}}) {
    auto r = c.request(method, target);
    EXPECT_EQ(r.status, 303) << target;
    // A missing header becomes an empty text, so it fails as an ordinary mismatch.
    EXPECT_EQ(r.header("location").value_or(""), "/login") << target;
  }
}

TEST(ChatPage, ThePageThePickersListAndThePracticeLink) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto gone = w.colleague("Gianni");
  {
    auto db = w.f.db();
    // The account is switched off and not deleted, so the row is still there and the picker's list
    // has to filter it out.
    db.exec("UPDATE utenti SET is_active = 0 WHERE id = ?", gone);
    db.exec("INSERT INTO pratiche (id, numero) VALUES (12, 12)");
    db.commit();
  }
  auto page = w.get(anna, "/chat");
  ASSERT_EQ(page.status, 200);
  // The page carries the signed-in user's own id as a data attribute, here Anna's.
  EXPECT_NE(page.body.find("data-user-id=\"" + std::to_string(anna) + "\""), std::string::npos);
  EXPECT_NE(page.body.find("/static/js/chat/main.js"), std::string::npos);
  EXPECT_NE(page.body.find("aria-current=\"page\" href=\"/chat\""), std::string::npos);  // the menu's own entry

  // Colleagues for the pickers: the active ones only.
  auto users = w.get(anna, "/chat/api/users").json()["users"];
  std::vector<std::string> names;
  // A user's name may be null, and asking null for a string would throw, so it becomes an empty
  // text.
  for (const auto& u : users) names.push_back(u["name"].is_null() ? "" : u["name"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "Anna"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Gianni"), names.end());

  auto pratica = w.get(anna, "/pratiche/12/edit");
  ASSERT_EQ(pratica.status, 200);
  // The practice's page leads into the chat with its id in the query, so the 12 in the link has to
  // match the practice opened.
  EXPECT_NE(pratica.body.find("href=\"/chat?pratica_id=12\""), std::string::npos);
}
