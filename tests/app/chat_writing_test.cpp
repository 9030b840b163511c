// Writing over the live connection: the length limit of a text on
// sending and editing, and mentions of accented names.
#include <gtest/gtest.h>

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
