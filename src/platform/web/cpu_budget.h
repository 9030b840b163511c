#pragma once
// How many CPUs this process may actually use, to size its threads by: a
// process pinned to 2 CPUs, or given 2 CPUs of quota by its container,
// gains nothing from a loop per core of the machine and loses latency to
// the extra threads' switching.
#include <optional>
#include <string>
#include <string_view>

namespace platform::web {

// The CPUs of the affinity mask, bounded by the cgroup CPU quota (v2
// cpu.max, else v1 cpu.cfs_quota_us / cpu.cfs_period_us) rounded up; at
// least 1.
unsigned usable_cpus();

// The pieces, on the files' text.
// "200000 100000" -> 2.0, "150000 100000" -> 1.5, "max 100000" -> nullopt.
std::optional<double> parse_cpu_max(std::string_view text);
// v1: quota "-1" (none) or a count of microseconds per period.
std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period);
// This process's cgroup for a controller, from /proc/self/cgroup: "" names
// the v2 hierarchy ("0::/path"), "cpu" a v1 one ("4:cpu,cpuacct:/path").
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller);
unsigned cpus_within(unsigned affinity, std::optional<double> quota);

}  // namespace platform::web
