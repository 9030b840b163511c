// The chat under hostile loads, with resident memory measured: one user's
// many stalled connections and large messages, a whole office reconnecting
// at once, and exports and history pages of large messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Of the sanitizer runtime (sanitizer/allocator_interface.h).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "app/chat/chat.h"
#include "chat_routes_support.h"

using namespace chattest;
using novatrio::chat::chat_manager;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

std::vector<std::string> types_of(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& j : frames) out.push_back(j.value("type", ""));
  return out;
}

// The memory this process holds: its resident size; under
// AddressSanitizer, whose quarantine keeps freed memory resident, the heap
// bytes in use.
std::uint64_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return testkit::resident_bytes();
#endif
}

// The most memory in use while it runs, sampled every few milliseconds.
class PeakMemory {
 public:
  PeakMemory() : thread_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), memory_in_use());
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~PeakMemory() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// Waits until the condition holds, a few seconds at most.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

// 250 connections of one user that stop reading, then 25 messages of a
// mebibyte to their channel: 20 connections are let in, each queue holds
// about one message whose bytes all queues share, and the readers are
// dropped as slow consumers and seen leaving.
TEST(ChatLoad, StalledConnectionsOfOneUserAreCappedAndTheirQueuesBounded) {
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  auto ch = w.add_channel("X", {anna, bruno});
  auto& manager = chat_manager(*w.f.app);
  auto b = w.online(bruno);

  // Opened and never read from, not even their first frame.
  std::vector<std::shared_ptr<ChatPeer>> peers;
  for (int i = 0; i < 250; ++i)
    peers.push_back(std::make_shared<ChatPeer>(w.loop, w.f.server->port(), "/chat/ws/" + std::to_string(anna),
                                               PeerOptions{w.cookies[anna], w.origin(), {}}));
  ASSERT_TRUE(eventually([&] { return manager.connection_count(anna) == novatrio::chat::kMaxConnectionsPerUser; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager.connection_count(anna), novatrio::chat::kMaxConnectionsPerUser);
  auto one_more = w.connect(anna);
  EXPECT_EQ(one_more->wait_closed(), 1008);
  EXPECT_EQ(one_more->close_reason(), "Troppe connessioni aperte");
  EXPECT_EQ(types_of(b->drain()), (std::vector<std::string>{"user_joined"}));

  const auto before = memory_in_use();
  PeakMemory peak;
  const std::string big(kMiB - 200, 'm');
  std::vector<std::string> besides;
  for (int i = 0; i < 25; ++i) {
    manager.broadcast_to_channel(ch, Json{{"type", "message"}, {"channel_id", ch}, {"message", std::to_string(i) + big}});
    // The reader keeps up; the stalled ones fall behind.
    for (auto j = b->next(5s); j; j = b->next(5s)) {
      if ((*j)["type"] == "message") break;
      besides.push_back((*j)["type"]);
    }
  }
  EXPECT_TRUE(eventually([&] { return manager.connection_count(anna) == 0; }));
  const auto top = peak.stop();
  // Shared and bounded: a few mebibytes. Copied per queue, 16 MiB each: hundreds.
  EXPECT_LT(top, before + 48 * kMiB) << (top - before) / kMiB << " MiB more";
  peers.clear();
  EXPECT_LT(memory_in_use(), before + 48 * kMiB);

  for (const auto& j : b->drain()) besides.push_back(j["type"]);
  EXPECT_EQ(besides, (std::vector<std::string>{"user_left"})) << "the user's last connection ended";
  // A place freed is a place to take.
  auto again = w.online(anna);
  EXPECT_TRUE(manager.is_online(anna));
}

// The whole office connects at once, as after a restart: each colleague
// hears of each other once, in a short notice, however many channels they
// share; and of each departure once.
TEST(ChatLoad, AnOfficeReconnectingAtOnceHearsOfEachColleagueOnce) {
  ChatWorld w;
  constexpr int kUsers = 200;
  std::vector<std::int64_t> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(w.add_user("u" + std::to_string(i) + "@studio.test", "U" + std::to_string(i)));
  for (const char* name : {"Studio", "Civile", "Penale", "Segreteria", "Agenda"}) w.add_channel(name, users);

  struct Heard {
    std::mutex m;
    std::map<std::int64_t, int> joined, left;
    std::size_t presence_bytes = 0;
    std::vector<std::string> other;
  };
  std::vector<std::unique_ptr<Heard>> heard;
  std::vector<std::shared_ptr<ChatPeer>> peers;
  for (auto u : users) {
    heard.push_back(std::make_unique<Heard>());
    Heard* h = heard.back().get();
    peers.push_back(w.connect_to("/chat/ws/" + std::to_string(u),
                                 {w.cookies[u], w.origin(), [h](std::string&& text) {
                                    Json j = Json::parse(text);
                                    std::lock_guard lock(h->m);
                                    std::string type = j.value("type", "");
                                    if (type == "user_joined") ++h->joined[j["user_id"].get<std::int64_t>()];
                                    else if (type == "user_left") ++h->left[j["user_id"].get<std::int64_t>()];
                                    else h->other.push_back(type);
                                    h->presence_bytes += text.size();
                                  }}));
  }
  auto total = [&](auto member) {
    std::size_t n = 0;
    for (auto& h : heard) {
      std::lock_guard lock(h->m);
      for (const auto& [user, count] : (*h).*member) n += count;
    }
    return n;
  };
  // Every pair once: the one who came first hears of the other.
  const std::size_t pairs = kUsers * (kUsers - 1) / 2;
  EXPECT_TRUE(eventually([&] { return total(&Heard::joined) >= pairs; }, 30s)) << total(&Heard::joined);
  std::this_thread::sleep_for(300ms);  // room for any surplus to show
  EXPECT_EQ(total(&Heard::joined), pairs);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    std::lock_guard lock(heard[i]->m);
    for (const auto& [user, count] : heard[i]->joined) EXPECT_EQ(count, 1) << "U" << i << " about " << user;
    EXPECT_TRUE(heard[i]->other.empty());
    EXPECT_LT(heard[i]->presence_bytes, std::size_t{200} * kUsers) << "U" << i;
  }

  for (int i = 0; i + 1 < kUsers; ++i) peers[i]->close();
  Heard& last = *heard.back();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(last.m);
    return last.left.size() == static_cast<std::size_t>(kUsers - 1);
  }));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(last.m);
  for (const auto& [user, count] : last.left) EXPECT_EQ(count, 1) << user;
}

// 100 messages of a mebibyte exported: the answer is streamed from a
// temporary file, read a few messages at a time, and the file is gone
// once sent.
TEST(ChatLoad, AnExportOfManyLargeMessagesIsStreamedInLittleMemory) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto ch = w.add_channel("Causa", {anna});
  const std::string big(kMiB, 'e');
  for (int i = 0; i < 100; ++i) w.write(ch, anna, "n" + std::to_string(i) + " " + big);
  // Other test processes export into the same folder at the same time:
  // only the files that appeared while this one ran must go.
  const auto exports = [] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (e.path().filename().string().starts_with("novatrio-export-")) names.insert(e.path().string());
    return names;
  };
  const auto files_before = exports();

  for (const char* format : {"json", "txt"}) {
    SCOPED_TRACE(format);
    const auto before = memory_in_use();
    PeakMemory peak;
    testkit::RawConnection conn(w.f.server->port());
    conn.send("GET " + ch_url(ch, std::string("/export?format=") + format) + " HTTP/1.1\r\nHost: x\r\nCookie: " +
              w.as(anna).cookie_header() + "\r\nConnection: close\r\n\r\n");
    std::uint64_t received = 0;
    std::string head, tail;
    while (!conn.closed_by_server()) {
      std::string chunk = conn.receive(10s);
      if (chunk.empty()) break;
      if (head.size() < 2048) head += chunk.substr(0, 2048 - head.size());
      tail += chunk;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      received += chunk.size();
    }
    const auto top = peak.stop();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
    EXPECT_GT(received, 100 * kMiB);
    if (format == std::string("json")) EXPECT_NE(tail.find("\"total_messages\": 100\n}"), std::string::npos) << tail;
    else EXPECT_NE(head.find("Totale messaggi: 100\n"), std::string::npos) << head;
    // Built whole, the document and its text took several times the history.
    EXPECT_LT(top, before + 64 * kMiB) << (top - before) / kMiB << " MiB more";
  }
  std::set<std::string> appeared;
  for (const auto& name : exports())
    if (!files_before.contains(name)) appeared.insert(name);
  EXPECT_TRUE(eventually([&] {
    return std::none_of(appeared.begin(), appeared.end(), [](const std::string& n) { return std::filesystem::exists(n); });
  }));
}

// A history page stays within its byte budget: older messages come on
// the next pages, none lost and none twice.
TEST(ChatLoad, AHistoryPageOfLargeMessagesIsBoundedInBytes) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto ch = w.add_channel("Causa", {anna});
  const std::string big(512 * 1024, 'h');
  std::vector<std::int64_t> written;
  for (int i = 0; i < 12; ++i) written.push_back(w.write(ch, anna, big));

  std::vector<std::int64_t> seen;
  std::string target = ch_url(ch, "/messages?limit=200");
  for (int pages = 0; pages < 20; ++pages) {
    auto r = w.get(anna, target);
    ASSERT_EQ(r.status, 200);
    EXPECT_LT(r.body.size(), 3 * kMiB) << "page " << pages;
    Json page = r.json();
    std::vector<std::int64_t> ids;
    for (const auto& m : page["messages"]) ids.push_back(m["id"]);
    ASSERT_FALSE(ids.empty());
    seen.insert(seen.begin(), ids.begin(), ids.end());
    if (!page["has_more"].get<bool>()) break;
    target = ch_url(ch, "/messages?limit=200&before_id=" + std::to_string(ids.front()));
  }
  EXPECT_EQ(seen, written);
}
