#pragma once
// The one way the server's coroutines hand work to a pool and come back:
// the event loop that awaits goes on serving its other connections, and
// the coroutine resumes on its own executor with the result (or the
// exception) of the work. Internal to the server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace platform::web::internal {

// Runs f on ex (a pool, a strand of one) and returns what it returned.
// f is awaited, so it may refer to the caller's locals.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(Executor ex, F f) {
  using Result = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      ex, [&f]() -> boost::asio::awaitable<Result> { co_return f(); }, boost::asio::use_awaitable);
}

}  // namespace platform::web::internal
