#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/error.hpp"

namespace tavik_launcher::platform {

// No software-update framework exists on Linux. The stand-in behind StandardUpdaterController plays the
// reports described in the file that this variable names (a test seam), one report per line:
//
//   found <version>            will-download <version>    did-download <version>
//   will-install <version>     will-relaunch              install-on-quit <version>
//   aborted <error text>       finished [<error text>]    window-closed
//   wait <milliseconds>        (delays every later line)
//
// Text runs from after the first blank to the end of the line, as it stands. Blank lines and lines
// starting with '#' are skipped. Without the variable a check ends at once in a cycle finished with the
// error that no framework is available; an unreadable or malformed file ends it with that problem.
inline constexpr const char* kUpdaterScriptVariable = "TAVIK_UPDATER_SCRIPT";

inline constexpr const char* kNoFrameworkText = "no software-update framework is available on this system";

struct ScriptedReport {
    enum class Kind {
        found,
        willDownload,
        didDownload,
        willInstall,
        willRelaunch,
        installOnQuit,
        aborted,
        finished,
        windowClosed
    };
    Kind kind;
    std::optional<std::string> text;  // the version or the error text
    std::chrono::milliseconds at;     // after the check starts
};

// The reports of a script; the error names the line that could not be read.
struct ParsedScript {
    std::vector<ScriptedReport> reports;
    std::optional<Error> error;
};
ParsedScript parse_update_script(const std::string& text);

}  // namespace tavik_launcher::platform
