#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/error.hpp"

namespace tavik_launcher::platform {

// A child process: an executable started with an argument list (not including its own name) and the
// launcher's environment.
class Process {
  public:
    Process(std::string executable, std::vector<std::string> arguments);

    // Starts the child; the error when it could not be started.
    std::optional<Error> run();
    // Waits until the started child ends; its wait status.
    int waitUntilExit();

  private:
    std::string executable_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
};

}  // namespace tavik_launcher::platform
