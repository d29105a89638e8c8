/*
 * Passes the command line to the launcher class and returns status 0 if that call comes back.
 */
#include "launcher/tavik_vpn_launcher.hpp"

int main(int argc, char** argv) {
    tavik_launcher::TavikVpnLauncher::main(argc, argv);
    return 0;
}
