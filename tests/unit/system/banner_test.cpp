#include <gtest/gtest.h>

#include <stdexcept>

#include "app/core/system.h"

namespace {

struct Outcome {
  std::string result;
  std::string console;
};

Outcome run(novatrio::Resolver resolve) {
  testing::internal::CaptureStdout();
  std::string result = novatrio::banner_server_ip(std::move(resolve));
  return {result, testing::internal::GetCapturedStdout()};
}

novatrio::Resolver returning(std::vector<std::string> ips) {
  return [ips] { return ips; };
}

}  // namespace

TEST(BannerServerIp, OnlyInternalAddressesGiveTheHint) {
  auto o = run(returning({"127.0.0.1", "172.17.0.1"}));
  EXPECT_EQ(o.result, "Verifica con ipconfig");
  EXPECT_EQ(o.console,
            "[DEBUG] Tutti gli IP trovati:\n"
            "  - 127.0.0.1\n"
            "  - 172.17.0.1\n"
            "[DEBUG] IP validi dopo filtri: []\n");
}

TEST(BannerServerIp, KeepsTheFirstAddressThatSurvivesTheFilters) {
  auto o = run(returning(
      {"127.0.1.1", "192.168.56.1", "169.254.3.4", "192.168.99.100", "172.30.0.5", "192.168.1.5", "10.0.0.2"}));
  EXPECT_EQ(o.result, "192.168.1.5");
  EXPECT_EQ(o.console,
            "[DEBUG] Tutti gli IP trovati:\n"
            "  - 127.0.1.1\n"
            "  - 192.168.56.1\n"
            "  - 169.254.3.4\n"
            "  - 192.168.99.100\n"
            "  - 172.30.0.5\n"
            "  - 192.168.1.5\n"
            "  - 10.0.0.2\n"
            "[DEBUG] IP validi dopo filtri: ['192.168.1.5', '10.0.0.2']\n");
}

TEST(BannerServerIp, FiltersMatchWholePrefixesOnly) {
  struct Case {
    const char* ip;
    bool kept;
  } cases[] = {
      {"192.168.5.6", true},    {"192.168.560.1", true}, {"10.127.0.1", true},
      {"192.168.9.1", true},    {"17.2.0.1", true},      {"169.25.0.1", true},
      {"192.168.56.10", false}, {"172.16.0.1", false},   {"127.255.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(returning({c.ip})).result, c.kept ? c.ip : "Verifica con ipconfig") << c.ip;
  }
}

TEST(BannerServerIp, NoAddressesAtAll) {
  auto o = run(returning({}));
  EXPECT_EQ(o.result, "Verifica con ipconfig");
  EXPECT_EQ(o.console, "[DEBUG] Tutti gli IP trovati:\n[DEBUG] IP validi dopo filtri: []\n");
}

TEST(BannerServerIp, AFailingResolverIsReported) {
  auto o = run([]() -> std::vector<std::string> { throw std::runtime_error("Name or service not known"); });
  EXPECT_EQ(o.result, "Verifica con ipconfig");
  EXPECT_EQ(o.console, "[DEBUG] Errore: Name or service not known\n");
}
