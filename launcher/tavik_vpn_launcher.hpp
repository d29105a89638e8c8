#pragma once

namespace tavik_launcher {

// The program's entry type.
struct TavikVpnLauncher {
    // Chooses the mode: update-check mode when any argument, the program's own name included, is the
    // update-check option (returns when its event loop does); launcher mode otherwise (never returns).
    static void main(int argc, char** argv);
};

}  // namespace tavik_launcher
