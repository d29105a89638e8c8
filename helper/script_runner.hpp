#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helper/protocol.hpp"

namespace tavik_helper {

using UuidBytes = std::array<std::uint8_t, 16>;
using RandomSource = std::function<std::optional<UuidBytes>()>;

// Where and with what a script runs. The defaults are the helper's own; tests point them elsewhere.
struct ScriptRunOptions {
    std::string directory = "/tmp";
    std::string shell = "/bin/bash";
    RandomSource random;  // empty: the kernel's random source
    // false: write the script as on a file system that has no unnamed files (O_TMPFILE), as the tests do
    // to reach the way taken there.
    bool unnamedFiles = true;
};

// Canonical upper-case text of a random (version 4) UUID made from the bytes.
std::string formatUuid(UuidBytes bytes);

// Runs the script with /bin/bash as the helper's own user and returns its merged output and status.
// Never fails: a script that cannot be written or started gives exit code 1 and the reason as output.
// No script file outlives the call.
ScriptResult runScript(const std::string& script);
ScriptResult runScriptWith(const std::string& script, const ScriptRunOptions& options);

}  // namespace tavik_helper
