#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace tavik_launcher::platform {

using Work = std::function<void()>;

// A work queue with delayed execution, shaped like the system's dispatch queues: the main queue runs its
// work one item at a time on the thread that runs the application's event loop; the global queue runs its
// work on a small pool of background threads, several items at once. Items due at the same moment run in
// the order in which they were queued.
class DispatchQueue {
  public:
    using Clock = std::chrono::steady_clock;

    static DispatchQueue& main();
    // The global concurrent queue with default quality of service.
    static DispatchQueue& global();

    void async(Work work);
    void asyncAfter(Clock::duration delay, Work work);

    // Runs the queue's work on the calling thread, forever. Only the application's event loop calls this,
    // and only for the main queue.
    [[noreturn]] void drainForever();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

  private:
    explicit DispatchQueue(unsigned workers);
    Work take();
    void startWorkersLocked();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Work> items_;
    const unsigned workers_;
    bool workersStarted_ = false;
};

}  // namespace tavik_launcher::platform
