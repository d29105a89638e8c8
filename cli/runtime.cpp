#include "cli/runtime.hpp"

#include "cli/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sched.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tavik_cli {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::io_context main;  // declared after io: destroyed first, while the sockets' reactor still exists
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> workers;

    ~Impl() {
        keep_running.reset();
        io.stop();
        main.stop();
        for (std::thread& t : workers) t.join();
    }
};

namespace {

std::size_t processor_count() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_worker(asio::io_context& io) {
    // A task that throws ends only itself; the worker goes on serving the others.
    while (true) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "a task failed with an unknown exception\n");
        }
    }
}

}  // namespace

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

tavik_base::Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t threads) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->keep_running.emplace(impl->io.get_executor());
        const std::size_t n = threads ? threads : processor_count();
        impl->workers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) impl->workers.emplace_back([io = &impl->io] { run_worker(*io); });
        return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
    } catch (const std::system_error& e) {
        // The partly built runtime has been stopped and joined on the way out.
        return tavik_base::fail("{} (os error {})", e.code().message(), e.code().value());
    }
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::io_context& Runtime::main_context() { return impl_->main; }
std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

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
    main.restart();
    main.run();
    if (failure) std::rethrow_exception(failure);
    if (!result) return tavik_base::fail("the command stopped before it finished");
    return std::move(*result);
}

}  // namespace tavik_cli
