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

// Ends a connection that will not be served without waiting on its peer: shuts both directions, so the
// peer reads the end of the stream after what was written to it and can queue nothing more, then reads
// and drops what it had queued already (at most `limit` bytes). Closing a stream with unread data would
// turn the peer's end of stream into a reset; emptied first, it stays a plain end. False when more than
// the limit was queued (the close may then reset the peer).
bool dropQueuedRequest(int fd, std::size_t limit = REFUSED_DRAIN_LIMIT);

enum class WriteOutcome { written, peerGone, timedOut };

// Writes the whole reply, within the time-out counted from the first byte to the last, so that a client
// that stops reading holds the helper no longer than that. Stops at the first failed write.
WriteOutcome writeFullResponse(int fd, std::string_view reply,
                               std::chrono::milliseconds timeout = REPLY_TIMEOUT);

}  // namespace tavik_helper
