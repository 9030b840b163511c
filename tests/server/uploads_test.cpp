// Multipart bodies are parsed, and their files written and removed, on the
// upload pool: a slow disk holds up neither the loop that reads the body
// nor memory, and a body that ends early or is refused leaves no file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/http/multipart.h"
#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;

// A disk as slow as the test wants, and where it was written from.
struct SlowDisk {
  std::atomic<bool> held{false};  // writes wait while held
  std::chrono::milliseconds per_write{0};
  std::atomic<int> writes{0};
  std::atomic<bool> written_on_loop{false};
  std::atomic<std::thread::id> loop_thread;
  std::atomic<std::uint64_t> peak_rss{0};

  void write() {
    ++writes;
    if (std::this_thread::get_id() == loop_thread.load()) written_on_loop = true;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (held.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(per_write);
    std::uint64_t now = testkit::resident_bytes(), seen = peak_rss.load();
    while (now > seen && !peak_rss.compare_exchange_weak(seen, now)) {
    }
  }
};

struct Uploads {
  web::Router router;
  testkit::TempDir temp, statics;
  SlowDisk disk;

  Uploads() {
    std::ofstream(statics.path() / "app.css") << "body{}";
    auto sizes = [](web::Request& r) {
      std::uint64_t n = 0;
      for (const auto& [field, f] : r.files) n += f->size;
      return web::Response::json(n);
    };
    router.post("/upload", sizes).max_body(512 * kMiB);
    router.post("/small-upload", sizes).max_body(4 * kMiB);
    router.get("/ping", [this](web::Request&) {
      disk.loop_thread = std::this_thread::get_id();
      return web::Response::json(true);
    }).on_loop();
    router.get("/handled", [](web::Request&) { return web::Response::json(true); });
    router.static_files("/static", statics.path().string());
  }

  web::ServerOptions options() {
    web::ServerOptions o;
    o.threads = 1;  // the upload shares its loop with every other connection
    o.temp_dir = temp.path();
    o.file_memory_threshold = 16 * kKiB;  // files go to disk early
    o.before_upload_write = [this] { disk.write(); };
    return o;
  }

  std::size_t files_on_disk() const {
    auto entries = std::filesystem::directory_iterator(temp.path());
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
  }

  bool temp_empty_within(std::chrono::milliseconds wait) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::is_empty(temp.path()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return std::filesystem::is_empty(temp.path());
  }
};

const std::string kFilePart = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
const std::string kLastBoundary = "\r\n--b--\r\n";

std::string head(const std::string& target, std::uint64_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                            "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string chunked_head(const std::string& target) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

}  // namespace

TEST(Uploads, ASlowDiskLeavesTheLoopFree) {
  Uploads app;
  testkit::TestServer srv(app.router, app.options());
  ASSERT_EQ(srv.client().get("/ping").status, 200);  // the loop's thread, for the disk to compare
  app.disk.held = true;
  testkit::Reply upload;
  std::thread sender([&] {
    upload = srv.client().post_multipart("/upload", {}, {{"f", "a.bin", "", std::string(8 * kMiB, 'u')}});
  });
  for (int i = 0; i < 500 && app.disk.writes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(app.disk.writes.load(), 0);
  for (const char* other : {"/ping", "/static/app.css", "/handled"}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(srv.client().get(other).status, 200) << other;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << other;
  }
  app.disk.held = false;
  sender.join();
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(upload.body, std::to_string(8 * kMiB));
  EXPECT_FALSE(app.disk.written_on_loop.load());
  EXPECT_TRUE(app.temp_empty_within(2s));
}

// A sender far faster than the disk: the loop stops reading while the
// writer is behind, and the rest of the body waits in the socket.
TEST(Uploads, ALargeUploadToASlowDiskHoldsLittleMemory) {
  Uploads app;
  app.disk.per_write = 1ms;
  testkit::TestServer srv(app.router, app.options());
  constexpr std::uint64_t kFile = 160 * kMiB;
  const std::string piece(kMiB, 'm');
  const std::uint64_t rss0 = testkit::resident_bytes();
  testkit::RawConnection c(srv.port());
  c.send(head("/upload", kFilePart.size() + kFile + kLastBoundary.size()) + kFilePart);
  for (std::uint64_t sent = 0; sent < kFile; sent += piece.size()) c.send(piece);
  c.send(kLastBoundary);
  std::string reply = c.receive(10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find(std::to_string(kFile)), std::string::npos) << reply;
  EXPECT_GT(app.disk.writes.load(), 100);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory by design.
  EXPECT_LT(app.disk.peak_rss.load(), rss0 + 32 * kMiB)
      << "idle " << rss0 / kMiB << " MiB, peak " << app.disk.peak_rss.load() / kMiB << " MiB";
#else
  (void)rss0;
#endif
  EXPECT_TRUE(app.temp_empty_within(2s));
}

TEST(Uploads, ABodyThatEndsEarlyOrIsRefusedLeavesNoFile) {
  const std::string file(600 * kKiB, 'f');
  struct Case {
    std::string name;
    std::string bytes;
    bool hang_up;        // the sender goes away once the file is on disk
    std::string status;  // the answer's status line, when one comes
  } cases[] = {
      {"the sender goes away mid-file", head("/upload", 4 * kMiB) + kFilePart + file, true, ""},
      {"past the route's limit, no declared length",
       [&] {
         std::string b = chunked_head("/small-upload") + chunk(kFilePart);
         for (int i = 0; i < 8; ++i) b += chunk(file);
         return b;
       }(),
       false, "HTTP/1.1 413"},
      {"a broken part after a file",
       [&] {
         std::string body = kFilePart + file + "\r\n--b\r\nno header here\r\n\r\nx" + kLastBoundary;
         return head("/upload", body.size()) + body;
       }(),
       false, "HTTP/1.1 400"},
      {"the body ends before its last boundary",
       [&] {
         std::string body = kFilePart + file + "\r\n";
         return head("/upload", body.size()) + body;
       }(),
       false, "HTTP/1.1 400"},
  };
  for (const auto& k : cases) {
    Uploads app;
    testkit::TestServer srv(app.router, app.options());
    {
      testkit::RawConnection c(srv.port());
      c.send(k.bytes);
      if (k.hang_up) {
        for (int i = 0; i < 300 && app.disk.writes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(app.files_on_disk(), 1u) << k.name << ": the file is not on disk";
      } else {
        std::string reply = c.receive();
        EXPECT_EQ(reply.rfind(k.status, 0), 0u) << k.name << ": " << reply.substr(0, 200);
      }
    }
    EXPECT_GT(app.disk.writes.load(), 0) << k.name << ": nothing was written, the case shows nothing";
    EXPECT_TRUE(app.temp_empty_within(3s)) << k.name;
    EXPECT_EQ(srv.client().get("/ping").status, 200) << k.name;
  }
}

// A stop answers the bodies waiting for a slot at once, with the cause in
// the application's words, and removes what they had written.
TEST(Uploads, AStopAnswersWaitingUploadsAndLeavesNoFile) {
  struct Case {
    std::string name;
    web::Wording wording;
    std::string detail;
  } cases[] = {
      {"the server's own words", nullptr, R"({"detail":"server stopping"})"},
      {"the application's", [](web::Cause) { return std::string("Server in arresto"); },
       R"({"detail":"Server in arresto"})"},
  };
  for (const auto& k : cases) {
    Uploads app;
    if (k.wording) app.router.set_wording(k.wording);
    auto o = app.options();
    o.max_large_bodies = 1;
    o.large_body_bytes = 256 * kKiB;
    auto srv = std::make_unique<testkit::TestServer>(app.router, o);
    testkit::RawConnection holder(srv->port());
    holder.send(head("/upload", 4 * kMiB) + kFilePart + std::string(100 * kKiB, 'h'));
    std::this_thread::sleep_for(100ms);
    // No declared length: its file is on disk before it waits for the slot.
    testkit::RawConnection waiter(srv->port());
    waiter.send(chunked_head("/upload") + chunk(kFilePart) + chunk(std::string(600 * kKiB, 'w')));
    for (int i = 0; i < 300 && app.files_on_disk() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(app.files_on_disk(), 2u) << k.name;
    EXPECT_EQ(waiter.receive(200ms), "") << k.name << ": it waits for the slot";
    std::thread stopper([&] { srv->server().stop(std::chrono::milliseconds(300)); });
    std::string reply = waiter.receive_all(3s);
    stopper.join();
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << k.name << ": " << reply;
    EXPECT_NE(reply.find(k.detail), std::string::npos) << k.name << ": " << reply;
    EXPECT_TRUE(app.temp_empty_within(1s)) << k.name;
  }
}
