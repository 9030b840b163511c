// Writing over the live connection as the history then reads it: the
// length limit of a text on sending and editing, mentions of accented
// names, and colleagues writing at once read back page by page.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/chat/text.h"
#include "chat_routes_support.h"

using namespace chattest;
using novatrio::chat::kMaxMessageChars;
using novatrio::chat::kMessageTooLong;

namespace {

Json say(std::int64_t channel, const std::string& text) {
  return Json{{"type", "message"}, {"channel_id", channel}, {"message", text}};
}

std::string times(std::string_view ch, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ch;
  return out;
}

}  // namespace

TEST(ChatWriting, ATextOfMoreThanSixteenThousandCharactersIsRefusedAndNothingStored) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto ch = w.add_channel("Atti", {anna, bruno});
  auto a = w.online(anna);
  auto b = w.online(bruno);

  // At the limit, counted in characters once trimmed: sent and stored whole.
  const std::string longest = times("è", kMaxMessageChars);
  a->send(say(ch, "  " + longest + "\n"));
  auto id = b->expect("message")["message_id"].get<std::int64_t>();
  a->drain();
  {
    auto db = w.f.db();
    EXPECT_EQ(db.scalar<std::string>("SELECT message FROM chat_messages WHERE id = ?", id), longest);
  }
  const auto stored = w.count("SELECT COUNT(*) FROM chat_messages");

  struct Case {
    const char* what;
    Json frame;
  } refused[] = {
      {"a new message", say(ch, longest + "x")},
      {"a new message of four-byte characters", say(ch, times("\U0001F4DC", kMaxMessageChars + 1))},
      {"an edit", {{"type", "edit_message"}, {"message_id", id}, {"message", "a" + longest}}},
  };
  EXPECT_EQ(std::string(kMessageTooLong), "Messaggio troppo lungo (massimo 16.000 caratteri)");
  for (const auto& c : refused) {
    a->send(c.frame);
    EXPECT_EQ(a->expect("error").dump(), Json({{"type", "error"}, {"message", kMessageTooLong}}).dump()) << c.what;
  }
  EXPECT_TRUE(b->drain().empty()) << "a refusal reaches only the sender";
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_messages"), stored);
  {
    auto db = w.f.db();
    EXPECT_EQ(db.scalar<std::string>("SELECT message FROM chat_messages WHERE id = ?", id), longest);
    EXPECT_EQ(db.scalar<std::int64_t>("SELECT edited_at IS NULL FROM chat_messages WHERE id = ?", id), 1);
  }
  // An edit to the limit goes through.
  a->send(Json{{"type", "edit_message"}, {"message_id", id}, {"message", times("a", kMaxMessageChars)}});
  EXPECT_EQ(b->expect("message_edited")["message"].get<std::string>().size(), kMaxMessageChars);
}

TEST(ChatWriting, MentionsOfAccentedNamesAreRecorded) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto niccolo = w.colleague("Niccolò");
  auto nicolo = w.colleague("Nicolò");
  auto mattia = w.colleague("Mattìa Rossi");
  auto mario = w.colleague("Mario");
  auto ch = w.add_channel("Studio", {anna, niccolo, nicolo, mattia, mario});
  auto a = w.online(anna);
  struct Case {
    std::string text;
    std::vector<std::int64_t> mentioned;
  } cases[] = {
      {"@Niccolò, hai visto?", {niccolo}},     {"@NICCOLÒ, @nicolò, domani", {niccolo, nicolo}},
      {"@Nicolo\u0300, decomposto", {nicolo}}, {"@Mattìa Rossi ci pensa", {mattia}},
      {"@Mattìa, ci pensi tu?", {}},  // the whole name, as for any other
      {"@Mario, come sempre", {mario}},        {"@Niccol, nessuno", {}},
  };
  for (const auto& c : cases) {
    a->send(say(ch, c.text));
    Json notice = a->expect("message");
    EXPECT_EQ(notice["mentions"], Json(c.mentioned)) << c.text;
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_mentions WHERE message_id = " + notice["message_id"].dump()),
              static_cast<std::int64_t>(c.mentioned.size()))
        << c.text;
  }
}

TEST(ChatWriting, ColleaguesWritingAtOnceAreReadBackEachMessageOnceInOrder) {
  RouteWorld w;
  std::vector<std::int64_t> writers{w.colleague("Anna"), w.colleague("Bruno"), w.colleague("Carla")};
  auto reader = w.colleague("Dario");
  std::vector<std::int64_t> members = writers;
  members.push_back(reader);
  auto ch = w.add_channel("Udienza", members);
  std::vector<std::shared_ptr<ChatPeer>> peers;
  for (auto u : writers) peers.push_back(w.online(u));
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < peers.size(); ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) peers[p]->send(say(ch, std::to_string(p) + "-" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  // Every writer hears every message: all are stored once its last one came.
  for (auto& p : peers)
    for (int n = 0; n < kEach * static_cast<int>(peers.size()); ++n) p->expect("message", std::chrono::seconds(10));

  std::vector<std::int64_t> read;  // newest first, as the pages come
  std::string before;
  for (int guard = 0; guard < 100; ++guard) {
    auto page = w.get(reader, ch_url(ch, "/messages?limit=20" + before)).json();
    const auto& list = page["messages"];
    for (auto it = list.rbegin(); it != list.rend(); ++it) read.push_back((*it)["id"].get<std::int64_t>());
    if (!page["has_more"].get<bool>() || list.empty()) break;
    before = "&before_id=" + list.front()["id"].dump();
  }
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kEach) * peers.size());
  EXPECT_TRUE(std::is_sorted(read.rbegin(), read.rend()));
  EXPECT_EQ(std::set<std::int64_t>(read.begin(), read.end()).size(), read.size()) << "a message shown twice";
  // The times follow the ids too: each was taken under the write lock.
  auto db = w.f.db();
  std::string previous;
  for (const auto& r : db.query("SELECT timestamp FROM chat_messages WHERE channel_id = ? ORDER BY id", ch)) {
    auto t = r.get<std::string>(0);
    EXPECT_LE(previous, t);
    previous = t;
  }
}
