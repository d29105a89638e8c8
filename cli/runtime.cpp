/*
 * Pairs a pool of worker threads with a second io_context that block_on drives on the calling
 * thread. build creates the pool first, so a failure there returns before the rest exists, and
 * block_on runs one command to its end, after which the same runtime can take another.
 */
#include "cli/runtime.hpp"

#include "cli/commands.hpp"
#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

namespace tavik_cli {

namespace asio = boost::asio;

struct Runtime::Impl {
    std::unique_ptr<tavik_base::Runtime> pool;
    asio::io_context main;  // declared after the pool: destroyed first, while the sockets' reactor still exists

    ~Impl() {
        main.stop();
        pool->shutdown();
    }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

tavik_base::Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t threads) {
    // With 8 cores 0 becomes 3, with 2 cores it becomes 2; an explicit count is kept as given.
    if (threads == 0) threads = std::min<std::size_t>(tavik_base::Runtime::available_cores(), kMaxDefaultWorkers);
    auto pool = tavik_base::Runtime::create(static_cast<unsigned>(threads));
    if (!pool) return tavik_base::unexpected(std::move(pool).error());
    auto impl = std::make_unique<Impl>();
    impl->pool = std::move(pool).value();
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

asio::io_context& Runtime::io() { return impl_->pool->context(); }
std::size_t Runtime::worker_count() const { return impl_->pool->worker_count(); }
asio::io_context& Runtime::main_context() { return impl_->main; }

tavik_base::Result<void> block_on(Runtime& rt, CommandTask task) {
    asio::io_context& main = rt.main_context();
    std::optional<tavik_base::Result<void>> result;
    std::exception_ptr failure;
    asio::co_spawn(main, std::move(task), [&](std::exception_ptr e, tavik_base::Result<void> r) {
        failure = e;
        result.emplace(std::move(r));
        // What the command left behind on this context is abandoned, not awaited.
        main.stop();
    });
    // The handler of an earlier call left the context stopped, and run would then return at once.
    main.restart();
    main.run();
    // Checked before the result, because the handler fills that in as well when the command
    // throws.
    if (failure) std::rethrow_exception(failure);
    if (!result) return tavik_base::fail("the command stopped before it finished");
    return std::move(*result);
}

}  // namespace tavik_cli
