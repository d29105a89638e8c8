#pragma once
// Waits on several sources at once and takes exactly one ready item, starting the readiness check at a
// random source each round so that no source starves the others. Nothing is lost: items are only taken
// from a source that is ready, and the wait itself never holds an item. When no source is ready the
// caller parks (it never spins); a cancelled select takes nothing.
//
// A source is anything with:
//   using item_type = ...;
//   std::optional<item_type> poll_ready();            // take an item if one is ready
//   bool park(const std::shared_ptr<Waker>&);         // register for a wake; false if ready already
//   void unpark();
//   std::shared_ptr<Waker> waker();                    // optional: a waker that the wait may use
// Receiver<T> (item: std::optional<T>), Interval (item: a tick) and PendingOp<T> (item: its result) are
// sources. A receiver gives none exactly once, when its channel has ended and is drained; from then on
// select passes over it. So a loop whose channels have all closed parks until another source (a timer)
// is ready, or for ever if there is none; it never spins on a closed channel.
//
//   auto r = co_await select(downlink_rx, events_rx, poll_tick);
//   switch (r.index()) { case 0: ... std::get<0>(r) ... }

#include <array>
#include <concepts>
#include <memory>
#include <functional>
#include <tuple>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/random.hpp"
#include "base/waker.hpp"

namespace tavik_base {

template <typename... S>
using SelectResult = std::variant<typename S::item_type...>;

namespace detail {

template <typename S>
concept HasWaker = requires(S& s) {
    { s.waker() } -> std::convertible_to<std::shared_ptr<Waker>>;
};

// The first source's own waker, if one has one. A source has one consumer, which waits either in the
// source's own wait (recv, tick) or in a select, never in both at once; so the waker is free here, and a
// select that parks once per packet need not make one per packet.
template <typename... S>
std::shared_ptr<Waker> waker_of(S&... sources) {
    std::shared_ptr<Waker> w;
    ((!w ? [&] {
        if constexpr (HasWaker<S>) w = sources.waker();
    }() : void()), ...);
    return w;
}

}  // namespace detail

template <typename... S>
asio::awaitable<SelectResult<S...>> select(S&... sources) {
    constexpr std::size_t N = sizeof...(S);
    static_assert(N > 0);
    using R = SelectResult<S...>;
    auto refs = std::forward_as_tuple(sources...);

    // Tries source i; on success stores the item into `out`.
    auto try_one = [&]<std::size_t... I>(std::size_t i, std::optional<R>& out, std::index_sequence<I...>) {
        ((i == I && !out ? [&] {
            if (auto item = std::get<I>(refs).poll_ready()) out.emplace(std::in_place_index<I>, std::move(*item));
        }() : void()), ...);
    };
    auto for_all = [&](auto&& f) { std::apply([&](auto&... s) { (f(s), ...); }, refs); };

    std::shared_ptr<Waker> waker;  // found or made only when the first look finds nothing ready
    for (;;) {
        std::optional<R> out;
        const std::size_t start = random::uniform_index(N);
        for (std::size_t k = 0; k < N && !out; ++k) try_one((start + k) % N, out, std::make_index_sequence<N>{});
        if (out) co_return std::move(*out);

        if (!waker) waker = detail::waker_of(sources...);
        if (!waker) waker = Waker::create();
        waker->clear();
        bool all_parked = true;
        for_all([&](auto& s) { all_parked = s.park(waker) && all_parked; });
        if (all_parked) {
            auto [ec] = co_await waker->async_wait(asio::as_tuple(asio::use_awaitable));
            for_all([](auto& s) { s.unpark(); });
            co_await detail::throw_if_cancelled(ec);
        } else {
            for_all([](auto& s) { s.unpark(); });
        }
    }
}

}  // namespace tavik_base
