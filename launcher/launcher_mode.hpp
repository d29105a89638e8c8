#pragma once

#include <string>
#include <vector>

namespace tavik_launcher {

// The host's argument list: the launcher's own with its first element replaced by the host path (or the
// host path alone for an empty list), then "--path=<directory>" and "--res-mode=bundle", each only when no
// element already starts with that prefix.
std::vector<std::string> host_arguments(const std::vector<std::string>& launcherArguments,
                                        const std::string& hostPath, const std::string& executablesDirectory);

// Prepares the runtime directory, makes it the working directory and replaces this process with the
// application host beside the launcher. Returns never: the host runs, or the process exits with 111
// (runtime directory), 112 (change of directory) or 113 (exec).
[[noreturn]] void run_launcher_mode(const std::vector<std::string>& arguments);

}  // namespace tavik_launcher
