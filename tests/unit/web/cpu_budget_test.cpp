#include "platform/web/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace web = platform::web;

TEST(CpuBudget, QuotaFiles) {
  struct Case {
    const char* text;
    std::optional<double> quota;
  } cpu_max[] = {
      {"200000 100000\n", 2.0}, {"150000 100000", 1.5}, {"max 100000\n", std::nullopt},
      {"", std::nullopt},       {"0 100000", std::nullopt}, {"abc 100000", std::nullopt},
  };
  for (const auto& c : cpu_max) EXPECT_EQ(web::parse_cpu_max(c.text), c.quota) << c.text;
  EXPECT_EQ(web::parse_cfs_quota("50000\n", "100000\n"), 0.5);
  EXPECT_EQ(web::parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(web::parse_cfs_quota("", ""), std::nullopt);
}

TEST(CpuBudget, OwnCgroupFromProcSelf) {
  const std::string hybrid =
      "12:cpuset:/\n4:cpu,cpuacct:/system.slice/novatrio.service\n1:name=systemd:/x\n0::/system.slice/novatrio.service\n";
  EXPECT_EQ(web::cgroup_path(hybrid, ""), "/system.slice/novatrio.service");
  EXPECT_EQ(web::cgroup_path(hybrid, "cpu"), "/system.slice/novatrio.service");
  EXPECT_EQ(web::cgroup_path(hybrid, "cpuacct"), "/system.slice/novatrio.service");
  EXPECT_EQ(web::cgroup_path(hybrid, "memory"), std::nullopt);
  EXPECT_EQ(web::cgroup_path("0::/\n", ""), "/");
  EXPECT_EQ(web::cgroup_path("4:cpu,cpuacct:/a\n", ""), std::nullopt);  // v1 only
}

TEST(CpuBudget, TheSmallerOfAffinityAndQuotaRoundedUp) {
  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned cpus;
  } cases[] = {
      {16, std::nullopt, 16}, {16, 2.0, 2}, {16, 1.5, 2}, {2, 8.0, 2}, {4, 0.25, 1}, {0, std::nullopt, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::cpus_within(c.affinity, c.quota), c.cpus) << c.affinity << " " << c.quota.value_or(-1);
}

// A thread pinned to one CPU sees one CPU, whatever the machine has.
TEST(CpuBudget, FollowsTheAffinityMask) {
  unsigned seen = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    seen = web::usable_cpus();
  });
  t.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_GE(web::usable_cpus(), 1u);
}
