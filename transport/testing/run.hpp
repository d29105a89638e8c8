#pragma once
// Runs coroutines to completion on a test's own io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tavik_transport::testing {

// Runs `aw` on `ioc` with `threads` threads until the context runs out of work, then returns its result.
// An exception escaping the coroutine is rethrown here.
template <typename T>
T run_io(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw, int threads = 1) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        [&](std::exception_ptr e) { failure = e; });
    ioc.restart();
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : extra) t.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Lets pending handlers (for example those of a destroyed connection) finish.
inline void drain(boost::asio::io_context& ioc) {
    ioc.restart();
    ioc.run();
}

}  // namespace tavik_transport::testing
