// Chat fan-out: signed-in WebSocket clients in one channel, one sender
// posting at a steady rate; the time from send to receipt at every client,
// messages lost or out of order per client; and the server's memory per
// idle connection. The server and the clients run as two processes, so
// that each can be given its own cores (bench/run chat).
//   chat_bench serve FILE [users = 1200]        the application, until SIGTERM or SIGINT
//   chat_bench fanout FILE [clients = 200] [per second = 20] [seconds = 10]
//   chat_bench idle FILE [connections = 1000]
// FILE is written by serve: "PORT", "PID", "CHANNEL" lines, then one
// "USER id cookie" line per user; the first 201 users are in the channel.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_world.h"
#include "platform/web/descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;
using chattest::ChatPeer;
using chattest::PeerLoop;
using chattest::PeerOptions;
using platform::Json;

constexpr int kChannelMembers = 201;  // the receivers and the sender

struct Setup {
  unsigned short port = 0;
  long pid = 0;
  std::int64_t channel = 0;
  std::vector<std::pair<std::int64_t, std::string>> users;  // id, cookie
};

Setup read_setup(const std::string& file) {
  Setup s;
  std::ifstream in(file);
  std::string key;
  while (in >> key) {
    if (key == "PORT") in >> s.port;
    else if (key == "PID") in >> s.pid;
    else if (key == "CHANNEL") in >> s.channel;
    else if (key == "USER") {
      std::int64_t id;
      std::string cookie;
      in >> id;
      in.get();
      std::getline(in, cookie);
      s.users.emplace_back(id, cookie);
    }
  }
  return s;
}

long rss_kib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int allowed_cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(std::thread::hardware_concurrency());
}

int serve(const std::string& file, int users) {
  // The stop signals wait for sigwait below, in every thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  chattest::ChatWorld w;
  // A server sized like the real one: twice the cores it may use, at least four.
  w.f.server.reset();
  platform::web::ServerOptions o;
  o.session_key = apptest::kSessionKey;
  o.threads = std::max(4, 2 * allowed_cores());
  // Every client of the bench is this machine, a thousand at once.
  platform::web::raise_open_files_limit();
  o.max_connections = o.max_connections_per_address = 4096;
  w.f.server = std::make_unique<testkit::TestServer>(w.f.router, o);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < users; ++i) ids.push_back(w.add_user("utente" + std::to_string(i) + "@studio.test", "Utente" + std::to_string(i)));
  auto channel = w.add_channel("Banco di prova", std::vector<std::int64_t>(ids.begin(), ids.begin() + std::min(users, kChannelMembers)));
  {
    std::ofstream out(file + ".tmp");
    out << "PORT " << w.f.server->port() << "\nPID " << getpid() << "\nCHANNEL " << channel << "\n";
    for (auto id : ids) out << "USER " << id << " " << w.cookies[id] << "\n";
  }
  std::rename((file + ".tmp").c_str(), file.c_str());
  std::cerr << "serve: " << users << " utenti, " << o.threads << " thread del server, porta " << w.f.server->port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one receiver saw; touched only on its loop's thread until the end.
struct Tally {
  std::vector<double> ms;
  long next = 0, lost = 0, reordered = 0;
};

std::string origin_of(const Setup& s) { return "http://127.0.0.1:" + std::to_string(s.port); }

int fanout(const std::string& file, int clients, int rate, int seconds) {
  Setup s = read_setup(file);
  if (static_cast<int>(s.users.size()) < clients + 1 || clients + 1 > kChannelMembers) {
    std::cerr << "fanout: servono " << clients + 1 << " utenti del canale\n";
    return 1;
  }
  std::vector<std::unique_ptr<PeerLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<PeerLoop>());
  std::vector<Tally> tallies(static_cast<std::size_t>(clients));
  std::vector<std::shared_ptr<ChatPeer>> peers;
  std::atomic<long> frames{0};
  for (int i = 0; i < clients; ++i) {
    Tally* t = &tallies[static_cast<std::size_t>(i)];
    PeerOptions o{s.users[static_cast<std::size_t>(i)].second, origin_of(s), [t, &frames](std::string&& text) {
                    ++frames;
                    // Only the benchmark's messages: "message" notices whose text starts with "b ".
                    auto at = text.find("\"message\":\"b ");
                    if (text.compare(0, 17, "{\"type\":\"message\"") != 0 || at == std::string::npos) return;
                    long seq = 0;
                    long long sent = 0;
                    std::sscanf(text.c_str() + at + 13, "%ld %lld", &seq, &sent);
                    t->ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
                    if (seq < t->next) ++t->reordered;
                    else t->lost += seq - t->next, t->next = seq + 1;
                  }};
    peers.push_back(chattest::connect_peer(*loops[static_cast<std::size_t>(i) % loops.size()], s.port,
                                           "/chat/ws/" + std::to_string(s.users[static_cast<std::size_t>(i)].first), o));
  }
  auto& [sender_id, sender_cookie] = s.users[static_cast<std::size_t>(clients)];
  auto sender = chattest::connect_peer(*loops[0], s.port, "/chat/ws/" + std::to_string(sender_id),
                                       {sender_cookie, origin_of(s), [](std::string&&) {}});
  // Let the arrival notices settle.
  for (long before = -1; before != frames.load();) {
    before = frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const int total = rate * seconds;
  auto start = Clock::now();
  for (int n = 0; n < total; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / rate));
    sender->send(Json{{"type", "message"}, {"channel_id", s.channel}, {"message", "b " + std::to_string(n) + " " + std::to_string(now_ns())}});
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto& l : loops) l->stop();  // the tallies are ours now
  std::vector<double> all;
  long lost = 0, reordered = 0;
  for (auto& t : tallies) {
    all.insert(all.end(), t.ms.begin(), t.ms.end());
    lost += t.lost + (total - t.next);
    reordered += t.reordered;
  }
  std::printf("fan-out: %d client, %d messaggi/s per %d s: ricevuti %zu di %ld, persi %ld, fuori ordine %ld\n", clients,
              rate, seconds, all.size(), static_cast<long>(total) * clients, lost, reordered);
  std::printf("latenza invio-ricezione: p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(all, 0.5),
              percentile(all, 0.9), percentile(all, 0.99), percentile(all, 1.0));
  return lost == 0 && reordered == 0 ? 0 : 2;
}

int idle(const std::string& file, int connections) {
  Setup s = read_setup(file);
  // Users outside the benchmark's channel: their arrival notices go nowhere,
  // and what is measured is the connection itself.
  if (static_cast<int>(s.users.size()) < kChannelMembers + connections) {
    std::cerr << "idle: servono " << kChannelMembers + connections << " utenti\n";
    return 1;
  }
  PeerLoop loop;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = rss_kib(s.pid);
  std::vector<std::shared_ptr<ChatPeer>> peers;
  for (int i = 0; i < connections; ++i) {
    const auto& [id, cookie] = s.users[static_cast<std::size_t>(kChannelMembers + i)];
    peers.push_back(chattest::connect_peer(loop, s.port, "/chat/ws/" + std::to_string(id), {cookie, origin_of(s), [](std::string&&) {}}));
  }
  // Every connection registered: one request answered on the last one.
  auto last = chattest::connect_peer(loop, s.port, "/chat/ws/" + std::to_string(s.users[kChannelMembers].first),
                                     {s.users[kChannelMembers].second, origin_of(s), {}});
  last->send(Json{{"type", "get_online_users"}});
  auto online = last->expect("online_users", std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rss_kib(s.pid);
  std::printf("connessioni inattive: %d (registrate %zu); RSS del server %ld -> %ld KiB: %.1f KiB per connessione\n",
              connections, online["users"].size(), before, after,
              static_cast<double>(after - before) / connections);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: chat_bench serve|fanout|idle FILE [...]\n";
    return 1;
  }
  std::string mode = argv[1], file = argv[2];
  auto arg = [&](int i, int fallback) { return argc > i ? std::max(1, std::atoi(argv[i])) : fallback; };
  if (mode == "serve") return serve(file, arg(3, 1200));
  if (mode == "fanout") return fanout(file, arg(3, 200), arg(4, 20), arg(5, 10));
  if (mode == "idle") return idle(file, arg(3, 1000));
  std::cerr << "modo sconosciuto: " << mode << "\n";
  return 1;
}
