#include "platform/web/cpu_budget.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/util/text.h"

namespace platform::web {

namespace {

namespace fs = std::filesystem;

std::optional<double> number(std::string_view s) {
  s = platform::util::trim(s);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

void take_min(std::optional<double>& best, std::optional<double> q) {
  if (q && (!best || *q < *best)) best = q;
}

// The tightest quota on the way from this process's cgroup up to the root.
std::optional<double> v2_quota(const std::string& self) {
  auto path = cgroup_path(self, "");
  if (!path) return std::nullopt;
  const fs::path root = "/sys/fs/cgroup";
  fs::path rel = fs::path(*path).relative_path();
  std::optional<double> best;
  for (fs::path dir = rel.empty() ? root : root / rel;; dir = dir.parent_path()) {
    take_min(best, parse_cpu_max(slurp(dir / "cpu.max")));
    if (dir.native().size() <= root.native().size()) break;
  }
  return best;
}

std::optional<double> v1_quota(const std::string& self) {
  auto path = cgroup_path(self, "cpu");
  if (!path) return std::nullopt;
  std::optional<double> best;
  for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    // Inside a container the process's own cgroup is the mount's root.
    for (fs::path dir : {fs::path(mount) / fs::path(*path).relative_path(), fs::path(mount)})
      take_min(best, parse_cfs_quota(slurp(dir / "cpu.cfs_quota_us"), slurp(dir / "cpu.cfs_period_us")));
  }
  return best;
}

}  // namespace

std::optional<double> parse_cpu_max(std::string_view text) {
  text = platform::util::trim(text);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(text.substr(0, space));  // "max": none
  auto period = number(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period) {
  auto q = number(quota), p = number(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return *q / *p;
}

std::optional<std::string> cgroup_path(std::string_view text, std::string_view controller) {
  while (!text.empty()) {
    std::size_t eol = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    std::size_t c1 = line.find(':'), c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view list = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
    if (controller.empty()) {
      if (line.substr(0, c1) == "0" && list.empty()) return std::string(path);
      continue;
    }
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t comma = std::min(list.find(',', from), list.size());
      if (list.substr(from, comma - from) == controller) return std::string(path);
      from = comma + 1;
    }
  }
  return std::nullopt;
}

unsigned cpus_within(unsigned affinity, std::optional<double> quota) {
  unsigned n = std::max(1u, affinity);
  if (quota) n = std::min(n, static_cast<unsigned>(std::max(1.0, std::ceil(*quota - 1e-9))));
  return n;
}

unsigned usable_cpus() {
  std::string self = slurp("/proc/self/cgroup");
  std::optional<double> quota = v2_quota(self);
  take_min(quota, v1_quota(self));
  return cpus_within(affinity_cpus(), quota);
}

}  // namespace platform::web
