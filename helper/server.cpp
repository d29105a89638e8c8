#include "helper/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "helper/client_group.hpp"
#include "helper/group_guard.hpp"
#include "helper/group_watch.hpp"
#include "helper/log.hpp"
#include "helper/script_runner.hpp"
#include "helper/socket_io.hpp"

namespace tavik_helper {

namespace {

[[noreturn]] void failStartup(const std::string& message, int fd) {
    log(message);
    if (fd >= 0) ::close(fd);
    std::exit(1);
}

std::string errnoLine(std::string_view call, int err) {
    return std::string(call) + " failed: errno=" + std::to_string(err);
}

// Owner root, the client group, 0660: the socket is never usable by every user. The file is created
// under a umask that leaves it to root alone until then, and removed again when it cannot be restricted.
gid_t restrictSocketFile(int fd, ClientGroup& clientGroup) {
    const std::string path(SOCKET_PATH);
    const auto fail = [&](const std::string& message) {
        ::unlink(path.c_str());
        failStartup(message, fd);
    };
    if (const std::string& why = clientGroup.refusal(); !why.empty()) fail(why);
    const gid_t gid = *clientGroup.gid();
    if (::chown(path.c_str(), 0, gid) != 0) fail(errnoLine("chown() of the socket", errno));
    if (::chmod(path.c_str(), 0660) != 0) fail(errnoLine("chmod() of the socket", errno));
    return gid;
}

// Descriptors 0 to 2 are the scripts' too: if the helper was started without one of them, the first
// socket or file it opened would take its place and reach every script.
void openStandardDescriptors() {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR) != fd) std::exit(1);
    }
}

}  // namespace

void RefusalLog::record(const std::string& reason, const Logger& log, Clock::time_point now) {
    if (!started_ || now - windowStart_ >= window_) {
        started_ = true;
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
        ++heldBack_;
        return;
    }
    ++inWindow_;
    if (!log) return;
    if (heldBack_ > 0) log(std::to_string(heldBack_) + " refused peers not logged");
    heldBack_ = 0;
    log("refused peer " + reason);
}

void serveConnection(int fd, const PeerCheck& peerCheck, const ScriptRunner& runScript, const Logger& log,
                     RefusalLog& refusals) {
    if (const PeerDecision peer = peerCheck.check(fd); !peer.allowed) {
        refusals.record(peer.reason, log);
        // The refusal costs the others no wait on this peer: nothing more is read than it had queued.
        writeFullResponse(fd, jsonResponse(errorReply(PEER_REFUSED_ERROR)));
        dropQueuedRequest(fd);
        return;
    }
    const auto request = readFullRequest(fd);
    if (!request) {
        if (log) log("request dropped: not complete within the time-out or over the size limit");
        return;
    }
    const WriteOutcome written = writeFullResponse(fd, handleRequest(*request, runScript, log));
    if (written == WriteOutcome::timedOut && log) log("reply dropped: not read within the time-out");
}

void runServer(const std::string& socketGroup, const PeerCheckFactory& makePeerCheck) {
    openStandardDescriptors();
    log("tavikvpn-helper " + std::string(HELPER_VERSION) + " starting...");
    ::signal(SIGPIPE, SIG_IGN);
    // A starter that ignores SIGCHLD hands that on through exec, and then the kernel reaps every script
    // as it ends, taking its status with it: the status must be the script's own, whoever started us.
    struct sigaction childDefault {};
    childDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &childDefault, nullptr);
    ::unlink(std::string(SOCKET_PATH).c_str());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) failStartup(errnoLine("socket()", errno), -1);

    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    static_assert(SOCKET_PATH.size() < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, SOCKET_PATH.data(), SOCKET_PATH.size());
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    ::umask(oldMask);
    if (bound != 0) failStartup(errnoLine("bind()", bindErr), fd);

    const Logger logger = [](const std::string& message) { log(message); };
    // The group must stay the client's alone: each connection looks at what concerns its peer, and the
    // watcher at every account, on every change and while a script runs.
    ClientGroup clientGroup(socketGroup);
    GroupVerdict verdict(logger);
    const ClientGroupGuard peerCheck(clientGroup, verdict, makePeerCheck(restrictSocketFile(fd, clientGroup)),
                                     logger);

    if (::listen(fd, LISTEN_BACKLOG) != 0) failStartup(errnoLine("listen()", errno), fd);
    const GroupWatcher watcher(clientGroup, verdict);
    log("listening on " + std::string(SOCKET_PATH));

    const ScriptRunner runner = [](const std::string& script) { return runScript(script); };
    RefusalLog refusals;
    for (;;) {
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            log(errnoLine("accept()", errno));
            continue;
        }
        serveConnection(conn, peerCheck, runner, logger, refusals);
        ::close(conn);
    }
}

}  // namespace tavik_helper
