#pragma once
// What the process may open, and how the accept loop waits when it may
// open no more: retrying at once on EMFILE kept one thread spinning while
// the connections it could not take piled up in the backlog.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

namespace platform::web {

// Raises the soft limit on open files to the hard one; returns the soft
// limit in force afterwards.
std::size_t raise_open_files_limit();
// The current soft limit on open files.
std::size_t open_files_limit();
// How many connections the server may hold with `descriptors` to go round:
// a quarter stays for what requests open themselves (uploads spilled to
// disk, the database, child processes, outgoing mail).
std::size_t connections_within(std::size_t descriptors, std::size_t wanted);

// Whether an accept failed for want of descriptors or kernel memory: the
// failure lasts until something else closes, so retrying at once only spins.
bool is_resource_shortage(const boost::system::error_code& ec);
// The wait before the next accept after a shortage: 10 ms doubling up to
// a second; `previous` is the last wait (zero after a successful accept).
std::chrono::milliseconds accept_retry_delay(std::chrono::milliseconds previous);

}  // namespace platform::web
