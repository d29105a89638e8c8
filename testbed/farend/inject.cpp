// Floods of injected frames. One task per path queues them, waiting for room in the path's writer queue
// instead of dropping, so that a flood of a million frames really goes out, as fast as the client's socket
// takes it, and ends when the path does.

#include "base/log.hpp"
#include "testbed/farend/state.hpp"

namespace tavik_testbed::farend {

namespace {

namespace log = tavik_base::log;
constexpr const char* kTarget = "tavik_testbed::farend";

// Counts the flood on its path for as long as the task runs, however it ends.
class Injecting {
  public:
    explicit Injecting(std::shared_ptr<PathLink> link) : link_(std::move(link)) {
        link_->injecting.fetch_add(1);
    }
    ~Injecting() { link_->injecting.fetch_sub(1); }
    Injecting(const Injecting&) = delete;
    Injecting& operator=(const Injecting&) = delete;

  private:
    std::shared_ptr<PathLink> link_;
};

asio::awaitable<void> flood(std::shared_ptr<Shared> sh, std::shared_ptr<PathLink> link,
                            std::shared_ptr<Injecting>, std::string what, std::size_t count, FrameMaker make,
                            bool data) {
    TaskCount::Token token(sh->tasks);
    std::size_t sent = 0;
    while (sent < count && !sh->stopping && link->live.load(std::memory_order_relaxed)) {
        auto bytes = make(sent);
        if (!bytes) break;
        OutFrame frame{std::move(*bytes), data};
        if (!co_await link->writer.send(std::move(frame))) break;
        ++sent;
    }
    TAVIK_LOG_INFO(kTarget, "flood queued", log::field("what", what), log::field("relay", link->relay),
                   log::field("path", link->path_id), log::field("frames", sent), log::field("asked", count));
}

}  // namespace

void start_flood(const std::shared_ptr<Shared>& sh, const std::shared_ptr<PathLink>& link, std::string what,
                 std::size_t count, FrameMaker make, bool data) {
    // Counted before the task starts, so that a snapshot taken right after the call sees it.
    auto counted = std::make_shared<Injecting>(link);
    tavik_base::spawn(sh->executor,
                      flood(sh, link, std::move(counted), std::move(what), count, std::move(make), data));
}

}  // namespace tavik_testbed::farend
