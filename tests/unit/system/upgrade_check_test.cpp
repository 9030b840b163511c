#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/core/system.h"
#include "platform/web/server.h"
#include "testkit.h"

namespace web = platform::web;
using platform::Json;
using namespace std::chrono_literals;

namespace {

const char* const kError = "Impossibile contattare il server aggiornamenti.";

Json reply(const char* installed, Json latest, Json download_url, Json notes, bool update, Json error) {
  Json j = Json::object();
  j["installed"] = installed;
  j["latest"] = std::move(latest);
  j["download_url"] = std::move(download_url);
  j["notes"] = std::move(notes);
  j["update_available"] = update;
  j["error"] = std::move(error);
  return j;
}

Json failed(const char* installed) { return reply(installed, installed, nullptr, nullptr, false, kError); }

novatrio::HttpGet never_called() {
  return [](const std::string& url, std::chrono::milliseconds) -> platform::net::HttpResult {
    ADD_FAILURE() << "fetched " << url;
    return {};
  };
}

novatrio::HttpGet answering(long status, std::string body) {
  return [=](const std::string&, std::chrono::milliseconds) { return platform::net::HttpResult{status, body, {}}; };
}

}  // namespace

TEST(UpgradeCheck, WithoutAnAddressNothingIsFetched) {
  for (const auto& url : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto r = novatrio::upgrade_check("1.4.0", url, never_called());
    // dump() also pins the member order.
    EXPECT_EQ(r.dump(), reply("1.4.0", "1.4.0", nullptr, nullptr, false, nullptr).dump());
  }
}

TEST(UpgradeCheck, FetchesTheGivenAddressWithAThreeSecondTimeout) {
  std::string seen_url;
  std::chrono::milliseconds seen_timeout{};
  auto get = [&](const std::string& url, std::chrono::milliseconds timeout) {
    seen_url = url;
    seen_timeout = timeout;
    return platform::net::HttpResult{200, R"({"latest": "1.5.0"})", {}};
  };
  auto r = novatrio::upgrade_check("1.4.0", "http://127.0.0.1:9/v.json", get);
  EXPECT_EQ(seen_url, "http://127.0.0.1:9/v.json");
  EXPECT_EQ(seen_timeout, 3000ms);
  EXPECT_EQ(r.dump(), reply("1.4.0", "1.5.0", nullptr, nullptr, true, nullptr).dump());
}

TEST(UpgradeCheck, ReadsTheDocumentTheWayPythonWould) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    Json expected;
  } cases[] = {
      {"latest absent", 200, R"({"notes": "n"})", reply("1.0", "1.0", nullptr, "n", false, nullptr)},
      {"latest null", 200, R"({"latest": null})", reply("1.0", "1.0", nullptr, nullptr, false, nullptr)},
      {"same version", 200, R"({"latest": "1.0", "download_url": "u"})", reply("1.0", "1.0", "u", nullptr, false, nullptr)},
      {"non-string latest", 200, R"({"latest": 2})", reply("1.0", 2, nullptr, nullptr, true, nullptr)},
      {"members kept as sent", 200, R"({"latest": "2.0", "notes": ["a", "b"], "extra": 1})",
       reply("1.0", "2.0", nullptr, Json::array({"a", "b"}), true, nullptr)},
      {"not found", 404, R"({"latest": "9"})", failed("1.0")},
      {"invalid UTF-8", 200, "{\"latest\": \"2.0\", \"notes\": \"\xff\"}", failed("1.0")},
      {"byte-order mark", 200, "\xEF\xBB\xBF{\"latest\": \"2.0\"}", failed("1.0")},
      {"empty body", 200, "", failed("1.0")},
      {"string document", 200, R"("2.0")", failed("1.0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(novatrio::upgrade_check("1.0", "http://127.0.0.1:9/", answering(c.status, c.body)).dump(),
              c.expected.dump())
        << c.name;
  }
}

TEST(UpgradeCheck, AFailingFetchIsReportedNotThrown) {
  auto get = [](const std::string&, std::chrono::milliseconds) -> platform::net::HttpResult {
    throw platform::net::HttpClientError("Couldn't connect to server", 7);
  };
  EXPECT_EQ(novatrio::upgrade_check("1.0", "http://127.0.0.1:9/", get).dump(), failed("1.0").dump());
}

// The same against a real server, through the real HTTP client.
class UpgradeServer : public ::testing::Test {
 protected:
  UpgradeServer() {
    router_.get("/good", [](web::Request&) {
      return web::Response::json(
          {{"latest", "2.1.0"}, {"download_url", "https://example.invalid/n.exe"}, {"notes", "Novità"}});
    });
    router_.get("/empty-latest", [](web::Request&) {
      return web::Response::json({{"latest", ""}, {"download_url", "u"}});
    });
    router_.get("/bad-json", [](web::Request&) { return web::Response::text("{\"latest\": ", 200, "application/json"); });
    router_.get("/array", [](web::Request&) { return web::Response::json(Json::array({"2.1.0"})); });
    router_.get("/error", [](web::Request&) { return web::Response::json({{"latest", "9.9"}}, 500); });
    router_.get("/slow", [this](web::Request&) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 4s, [this] { return released_; });
      return web::Response::json({{"latest", "2.1.0"}});
    });
    web::ServerOptions o;
    o.access_log = false;
    o.log = [](std::string_view) {};
    server_ = std::make_unique<testkit::TestServer>(router_, o);
  }
  ~UpgradeServer() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  Json check(const std::string& path) {
    return novatrio::upgrade_check("2.0.0", "http://127.0.0.1:" + std::to_string(server_->port()) + path);
  }

  web::Router router_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::unique_ptr<testkit::TestServer> server_;
};

TEST_F(UpgradeServer, GoodDocument) {
  EXPECT_EQ(check("/good").dump(),
            reply("2.0.0", "2.1.0", "https://example.invalid/n.exe", "Novità", true, nullptr).dump());
}

TEST_F(UpgradeServer, EmptyLatestMeansNoUpdate) {
  EXPECT_EQ(check("/empty-latest").dump(), reply("2.0.0", "2.0.0", "u", nullptr, false, nullptr).dump());
}

TEST_F(UpgradeServer, UnusableAnswersAreReported) {
  for (const char* path : {"/bad-json", "/array", "/error", "/missing"}) {
    EXPECT_EQ(check(path).dump(), failed("2.0.0").dump()) << path;
  }
}

TEST_F(UpgradeServer, GivesUpAfterThreeSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto r = check("/slow");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.dump(), failed("2.0.0").dump());
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 3800ms);
}
