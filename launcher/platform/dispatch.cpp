#include "launcher/platform/dispatch.hpp"

#include <thread>

namespace tavik_launcher::platform {

namespace {
// Enough for the launcher's background work (two passes that may overlap) with room to spare.
constexpr unsigned kGlobalWorkers = 4;
}  // namespace

// Both queues live until the process ends: work may still be queued or running when exit() is called, so
// they are never destroyed.
DispatchQueue& DispatchQueue::main() {
    static DispatchQueue* queue = new DispatchQueue(0);
    return *queue;
}

DispatchQueue& DispatchQueue::global() {
    static DispatchQueue* queue = new DispatchQueue(kGlobalWorkers);
    return *queue;
}

DispatchQueue::DispatchQueue(unsigned workers) : workers_(workers) {}

void DispatchQueue::async(Work work) {
    asyncAfter(Clock::duration::zero(), std::move(work));
}

void DispatchQueue::asyncAfter(Clock::duration delay, Work work) {
    const auto due = Clock::now() + delay;
    {
        std::lock_guard lock(mutex_);
        items_.emplace(due, std::move(work));  // after every item with the same due time
        if (!workersStarted_) startWorkersLocked();
    }
    wake_.notify_all();
}

void DispatchQueue::startWorkersLocked() {
    workersStarted_ = true;
    for (unsigned i = 0; i < workers_; ++i) {
        std::thread([this] {
            for (;;) take()();
        }).detach();
    }
}

Work DispatchQueue::take() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (items_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = items_.begin();
        if (first->first <= Clock::now()) {
            Work work = std::move(first->second);
            items_.erase(first);
            return work;
        }
        const auto due = first->first;  // another worker may take the item while this one waits
        wake_.wait_until(lock, due);
    }
}

void DispatchQueue::drainForever() {
    for (;;) take()();
}

}  // namespace tavik_launcher::platform
