#pragma once

#include <string>

namespace tavik_launcher::platform {

// A failure reported by the platform, carrying the text that the platform would show a user.
struct Error {
    std::string localizedDescription;
};

// The text of an errno value, as strerror gives it.
std::string errno_text(int code);

}  // namespace tavik_launcher::platform
