#pragma once
// Runs a blocking function on the runtime's blocking pool and resumes the
// awaiting coroutine on its own executor with the result. An exception thrown by
// the function is rethrown in the coroutine.
//
//   auto bytes = co_await run_blocking(runtime.blocking_pool(), [path] { return common::read_file(path); });

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::runtime {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiate = [&pool](auto handler, F f) {
    boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
      std::exception_ptr error;
      std::optional<Stored> result;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          result.emplace();
        } else {
          result.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Everything moves to the awaiting side: the pool thread keeps no share of
      // the exception, which the coroutine may still be reading when this ends.
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(executor, [handler = std::move(handler), error = std::move(error),
                                       result = std::move(result)]() mutable {
        std::move(handler)(std::move(error), std::move(result));
      });
    });
  };
  std::optional<Stored> stored =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Stored>)>(
          std::move(initiate), boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*stored);
}

}  // namespace vantrel::runtime
