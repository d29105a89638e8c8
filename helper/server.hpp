#pragma once

#include <string>

#include "helper/peer_check.hpp"
#include "helper/protocol.hpp"

namespace tavik_helper {

// One accepted connection from peer check to reply; the caller closes it. A refused peer gets the
// refusal reply and its request is never read; an abandoned request gets no reply and runs nothing.
void serveConnection(int fd, const PeerCheck& peerCheck, const ScriptRunner& runScript, const Logger& log);

// Start-up and the accept loop on SOCKET_PATH. Returns only by exiting with status 1 when the socket
// cannot be set up, including when it cannot be restricted to root and the group.
[[noreturn]] void runServer(const std::string& socketGroup, const PeerCheck& peerCheck);

}  // namespace tavik_helper

// The program's entry: the build-time group and allowed executables, then the server.
struct TavikHelperMain {
    [[noreturn]] static void main();
};
