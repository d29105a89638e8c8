#pragma once
// What the connection tests share: the test thread owns the manager (as the I/O loop will) and waits for
// what the path and dial tasks produce by polling, never by a receive left pending under a time-out
// (it would refer to the test's frame after the wait gave up).

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace tavik_client::connection::testing {

// The next item of `rx`, or none once `limit` has passed.
template <typename T>
std::optional<T> recv_within(tavik_base::Receiver<T>& rx,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto item = rx.try_recv()) return std::move(*item);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `aw` on the pool and waits for it; unlike Runtime::block_on the result need not be
// default-constructible (a path's writer is not).
template <typename T>
T run_on(tavik_base::Runtime& rt, boost::asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
        return rt.block_on(std::move(aw));
    } else {
        auto out = rt.block_on([](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(a);
        }(std::move(aw)));
        return std::move(*out);
    }
}

}  // namespace tavik_client::connection::testing
