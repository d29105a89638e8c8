#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "helper/constants.hpp"
#include "helper/peer_check.hpp"
#include "helper/protocol.hpp"

namespace tavik_helper {

// The log lines of refused peers, at most `burst` per `window`: a peer refused over and over must not
// fill the disk or keep the helper busy writing while others wait. Lines held back are counted, and the
// count is logged just before the next line let through.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLog(std::size_t burst = REFUSAL_LOG_BURST, Clock::duration window = REFUSAL_LOG_WINDOW)
        : burst_(burst), window_(window) {}
    void record(const std::string& reason, const Logger& log, Clock::time_point now = Clock::now());

  private:
    std::size_t burst_;
    Clock::duration window_;
    Clock::time_point windowStart_{};
    bool started_ = false;
    std::size_t inWindow_ = 0;
    std::size_t heldBack_ = 0;
};

// One accepted connection from peer check to reply; the caller closes it. A refused peer gets the
// refusal reply, then the end of the stream, at once: what it had queued is dropped unread, so that it
// sees the refusal and not a reset, and nothing waits for what it might still send (it can send nothing
// more). An abandoned request gets no reply and runs nothing.
void serveConnection(int fd, const PeerCheck& peerCheck, const ScriptRunner& runScript, const Logger& log,
                     RefusalLog& refusals);

// The peer check to use once the socket group is known.
using PeerCheckFactory = std::function<std::unique_ptr<PeerCheck>(gid_t socketGroup)>;

// Start-up and the accept loop on SOCKET_PATH. The socket group is also the client's identity, so it
// must exist and no user may be able to hold it (ClientGroup); that is checked again for each connection's
// peer and by the watcher for every account (GroupWatcher), and while it does not hold every peer is
// refused. Returns only by exiting with status 1 when the socket cannot be set up, including when the
// group is unfit at start-up or the socket cannot be restricted to root and that group.
[[noreturn]] void runServer(const std::string& socketGroup, const PeerCheckFactory& makePeerCheck);

}  // namespace tavik_helper

// The program's entry: the build-time group, then the server.
struct TavikHelperMain {
    [[noreturn]] static void main();
};
