#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "helper/constants.hpp"

namespace tavik_helper {

// Everything the client writes before it half-closes, decoded as UTF-8 (invalid UTF-8 gives the empty
// text); a read error ends the request like the end of the stream does. nullopt when the client does
// not finish within the time-out or sends more than the limit: the request is abandoned.
std::optional<std::string> readFullRequest(int fd, std::chrono::milliseconds timeout = REQUEST_TIMEOUT,
                                           std::size_t sizeLimit = REQUEST_SIZE_LIMIT);

// Writes the whole reply; stops quietly at the first failed write (the peer has gone).
void writeFullResponse(int fd, std::string_view reply);

}  // namespace tavik_helper
