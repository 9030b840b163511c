// Static files are remembered for a moment: changes on disk, including a
// file turned into a link leading out of the folder, show within a second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/web/server.h"
#include "platform/web/static_files.h"
#include "testkit.h"

namespace web = platform::web;
namespace fs = std::filesystem;

// Changes one served file step by step and asks for it again after the recheck time, so that an
// answer remembered from the step before shows up as a wrong status or body. The steps must run in
// table order, since each starts from the file the last one left. A second file, over the caching
// limit, checks that large content arrives whole.
TEST(StaticFiles, ChangesOnDiskShowWithinTheRecheckTime) {
  testkit::TempDir dir, outside;
  fs::create_directories(dir.path() / "static");
  std::ofstream(outside.path() / "secret.txt") << "segreto";
  const fs::path big = dir.path() / "static" / "big.bin";  // past the size kept in memory
  std::ofstream(big) << std::string(web::StaticFiles::kMaxCachedFile + 10, 'b');
  web::Router router;
  router.static_files("/static", (dir.path() / "static").string());
  testkit::TestServer srv(router);
  testkit::Client c = srv.client();
  const fs::path file = dir.path() / "static" / "a.css";
  struct Change {
    std::string name;
    std::function<void()> change;
    int status;
    std::string body;
  } changes[] = {
      {"created", [&] { std::ofstream(file) << "uno"; }, 200, "uno"},
      {"rewritten", [&] { std::ofstream(file) << "secondo"; }, 200, "secondo"},
      {"removed", [&] { fs::remove(file); }, 404, ""},
      {"back", [&] { std::ofstream(file) << "terzo"; }, 200, "terzo"},
      {"a link leading out", [&] {
         // Removed first, because creating a link fails where a file already exists.
         fs::remove(file);
         fs::create_symlink(outside.path() / "secret.txt", file);
       }, 404, ""},
  };
  for (const auto& s : changes) {
    s.change();
    // The extra 100 ms keeps the request clear of the very edge of the recheck time.
    std::this_thread::sleep_for(web::StaticFiles::kRecheck + std::chrono::milliseconds(100));
    auto r = c.get("/static/a.css");
    EXPECT_EQ(r.status, s.status) << s.name;
    if (s.status == 200) {
      EXPECT_EQ(r.body, s.body) << s.name;
      // Uses the ETag of the answer just received; if there is none, "?" is sent and the 304 check
      // fails without a crash.
      EXPECT_EQ(c.get("/static/a.css", {{"If-None-Match", r.header("etag").value_or("?")}}).status, 304) << s.name;
    }
    EXPECT_EQ(r.body.find("segreto"), std::string::npos) << s.name;
  }
  auto large = c.get("/static/big.bin");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), web::StaticFiles::kMaxCachedFile + 10);
  EXPECT_EQ(c.request("HEAD", "/static/big.bin").header("content-length"),
            std::to_string(web::StaticFiles::kMaxCachedFile + 10));
}
