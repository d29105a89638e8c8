#include "helper/server.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "helper/constants.hpp"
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

// Owner root, the helper's group, 0660: the socket is never usable by every user. The file is created
// under a umask that leaves it to root alone until then.
void restrictSocketFile(int fd, const std::string& socketGroup) {
    const std::string path(SOCKET_PATH);
    const group* grp = ::getgrnam(socketGroup.c_str());
    if (grp == nullptr) {
        ::unlink(path.c_str());
        failStartup("socket group '" + socketGroup + "' not found", fd);
    }
    if (::chown(path.c_str(), 0, grp->gr_gid) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        failStartup(errnoLine("chown() of the socket", err), fd);
    }
    if (::chmod(path.c_str(), 0660) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        failStartup(errnoLine("chmod() of the socket", err), fd);
    }
}

}  // namespace

void serveConnection(int fd, const PeerCheck& peerCheck, const ScriptRunner& runScript, const Logger& log) {
    if (const PeerDecision peer = peerCheck.check(fd); !peer.allowed) {
        if (log) log("refused peer " + peer.reason);
        writeFullResponse(fd, jsonResponse(errorReply(PEER_REFUSED_ERROR)));
        return;
    }
    const auto request = readFullRequest(fd);
    if (!request) {
        if (log) log("request dropped: not complete within the time-out or over the size limit");
        return;
    }
    writeFullResponse(fd, handleRequest(*request, runScript, log));
}

void runServer(const std::string& socketGroup, const PeerCheck& peerCheck) {
    log("tavikvpn-helper " + std::string(HELPER_VERSION) + " starting...");
    ::signal(SIGPIPE, SIG_IGN);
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

    restrictSocketFile(fd, socketGroup);

    if (::listen(fd, LISTEN_BACKLOG) != 0) failStartup(errnoLine("listen()", errno), fd);
    log("listening on " + std::string(SOCKET_PATH));

    const ScriptRunner runner = [](const std::string& script) { return runScript(script); };
    const Logger logger = [](const std::string& message) { log(message); };
    for (;;) {
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            log(errnoLine("accept()", errno));
            continue;
        }
        serveConnection(conn, peerCheck, runner, logger);
        ::close(conn);
    }
}

}  // namespace tavik_helper
