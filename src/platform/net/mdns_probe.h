#pragma once
// The rules of multicast DNS probing that need no socket: the names tried
// after a conflict, and the order that settles two hosts probing for the
// same name at once.
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/mdns_message.h"

namespace platform::net::mdns {

// The instance label tried at attempt `n` (n >= 2): "vm (2)", "vm (3)"...
// The base is cut at a UTF-8 character boundary so that the label keeps
// within 63 bytes; attempt 1 is the base itself.
std::string numbered_instance(std::string_view base, int n);
// The host label tried at attempt `n`: "vm-2", "vm-3"...; attempt 1 is the base.
std::string numbered_host_label(std::string_view base, int n);

// Compares two sets of records as simultaneous probes do: each set sorted
// by class (without the cache-flush bit), type and the bytes of its data,
// then compared record by record; a set that runs out first is the
// earlier. Negative when `a` is earlier, zero when they are the same.
int compare_probe_records(const std::vector<Record>& a, const std::vector<Record>& b);

}  // namespace platform::net::mdns
