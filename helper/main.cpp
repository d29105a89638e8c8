// The helper's entry point. Built once per configuration: the client group comes from the generated
// header of the binary being built, never from anything read at run time.
#include <helper_build_config.hpp>

#include "helper/server.hpp"

void TavikHelperMain::main() {
    tavik_helper::runServer(tavik_helper::build_config::SOCKET_GROUP, [](gid_t clientGroup) {
        tavik_helper::PeerPolicy policy;
        policy.clientGroup = clientGroup;
        return std::make_unique<tavik_helper::LinuxPeerCheck>(std::move(policy));
    });
}

// The helper has no command line: its arguments are ignored.
int main() {
    TavikHelperMain::main();
}

#if defined(__SANITIZE_ADDRESS__)
// Read by the leak checker of sanitizer builds. systemd's name service module (systemd 252) loses a few
// strings on every call while a user database service answers: its own, not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libnss_systemd.so\n";
}
// Without the list of suppressions used at exit: the helper's standard output is its log.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
