/*
 * Copies the program's arguments and picks the mode: the update-check option anywhere among them
 * selects update checking, otherwise they are all passed to launcher mode.
 */
#include "launcher/tavik_vpn_launcher.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/launcher_mode.hpp"
#include "launcher/update_check.hpp"

namespace tavik_launcher {

void TavikVpnLauncher::main(int argc, char** argv) {
    std::vector<std::string> arguments;
    // With argc 0 the list stays empty and launcher mode is chosen.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
    if (std::find(arguments.begin(), arguments.end(), kUpdateCheckOption) != arguments.end()) {
        run_update_check_mode();
        return;
    }
    run_launcher_mode(arguments);
}

}  // namespace tavik_launcher
