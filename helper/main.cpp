// The helper's entry point. Built once per configuration: the group and the allowed executables come
// from the generated header of the binary being built, never from anything read at run time.
#include <helper_build_config.hpp>

#include "helper/server.hpp"

void TavikHelperMain::main() {
    tavik_helper::PeerPolicy policy;
    for (const char* path : tavik_helper::build_config::ALLOWED_EXECUTABLES) {
        policy.allowedExecutables.emplace_back(path);
    }
    const tavik_helper::LinuxPeerCheck peerCheck(std::move(policy));
    tavik_helper::runServer(tavik_helper::build_config::SOCKET_GROUP, peerCheck);
}

// The helper has no command line: its arguments are ignored.
int main() {
    TavikHelperMain::main();
}
