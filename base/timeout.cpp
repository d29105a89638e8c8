#include "base/timeout.hpp"

#include <boost/asio/io_context.hpp>

namespace tavik_base {

namespace {

// `ex` is usually the strand of the task asking; a strand made on it would funnel everything through that
// same strand again. Unwrap down to the executor underneath.
asio::any_io_executor underlying(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return underlying(s->get_inner_executor());
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

}  // namespace

asio::strand<asio::any_io_executor> fresh_strand(const asio::any_io_executor& ex) { return asio::make_strand(underlying(ex)); }

asio::awaitable<void> sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavik_base
