#pragma once
// For tests of code that could hang (a runtime that does not shut down): runs `f` on a thread of its own
// and waits at most `limit`. A hung `f` cannot be taken back, so the test process ends at once with a
// message instead of waiting for the test driver's time-out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace tavik_base::testing {

template <typename F>
void finishes_within(std::chrono::milliseconds limit, const char* what, F f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s did not finish within %lld ms\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

}  // namespace tavik_base::testing
