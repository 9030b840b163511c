#pragma once
// The one way the server's coroutines hand work to a pool and come back:
// the event loop that awaits goes on serving its other connections, and
// the coroutine resumes on its own executor with the result (or the
// exception) of the work. Internal to the server.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace platform::web::internal {

// Runs f on ex (a pool, a strand of one) and returns what it returned.
// f is awaited, so it may refer to the caller's locals. Its answer goes
// straight back to the caller's executor: a result never waits for a
// thread of the pool that made it (co_spawn's own way back passes through
// that pool again, which a full pool may not give).
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(Executor ex, F f) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  // void becomes an empty optional, so that one path serves both.
  using Carried = std::conditional_t<std::is_void_v<Result>, std::optional<bool>, std::optional<Result>>;
  auto caller = co_await asio::this_coro::executor;
  auto initiate = [&f, ex, caller](auto handler) mutable {
    asio::post(ex, [&f, caller, handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      Carried out;
      try {
        if constexpr (std::is_void_v<Result>) f();
        else out.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      auto back = asio::get_associated_executor(handler, caller);
      asio::post(back, [handler = std::move(handler), error, out = std::move(out)]() mutable {
        std::move(handler)(error, std::move(out));
      });
    });
  };
  Carried out = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Carried)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*out);
}

}  // namespace platform::web::internal
