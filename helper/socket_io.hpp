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

// Reads and drops what the peer still sends until it half-closes, for at most the time-out and the
// limit. A stream closed with unread data resets at the peer, which would lose it the reply already
// sent; true when the peer's stream ended in time.
bool drainRequest(int fd, std::chrono::milliseconds timeout = REFUSED_DRAIN_TIMEOUT,
                  std::size_t limit = REFUSED_DRAIN_LIMIT);

enum class WriteOutcome { written, peerGone, timedOut };

// Writes the whole reply, within the time-out counted from the first byte to the last, so that a client
// that stops reading holds the helper no longer than that. Stops at the first failed write.
WriteOutcome writeFullResponse(int fd, std::string_view reply,
                               std::chrono::milliseconds timeout = REPLY_TIMEOUT);

}  // namespace tavik_helper
