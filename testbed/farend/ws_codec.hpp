#pragma once
// The server's side of WebSocket (RFC 6455) framing, written for the far end so that it shares no code with
// the client's WebSocket library: the accept value of the opening handshake, an incremental reader of the
// client's (masked) frames, and unmasked server frames. No extensions, no subprotocols.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/farend/http.hpp"

namespace tavik_testbed::farend::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the far end sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key ‖ "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string accept_value(std::string_view client_key);

struct Event {
    enum class Kind { Message, Ping, Pong, Close, ProtocolError } kind;
    Opcode opcode = Opcode::Binary;      // Message: Text or Binary
    std::span<const std::uint8_t> data;  // the payload; valid until the reader is used again
    std::uint16_t close_code = 0;        // ProtocolError: the code to close with
};

// Reads client frames from a byte stream. Fill it with prepare()/commit(), then take events with next()
// until it gives none. Frames must be masked; control frames must be whole and at most 125 bytes; a
// message (fragments joined) may hold at most `max_message` bytes. After a ProtocolError it gives nothing
// more.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_message = std::size_t{1} << 20) : max_message_(max_message) {}

    // Room for at least `n` more bytes at the end of the buffer (moves unread bytes to the front).
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t n) { end_ += n; }

    std::optional<Event> next();

private:
    std::optional<Event> fail(std::uint16_t code);

    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t max_message_;
    bool failed_ = false;
    // A fragmented message being joined.
    bool in_message_ = false;
    Opcode message_opcode_ = Opcode::Binary;
    std::vector<std::uint8_t> fragments_;
};

// The answer to a WebSocket upgrade request for `path`: accepted, the exact 101 response; refused, the
// exact error response (404 for another method or path, 426 for another version, 400 for missing or bad
// upgrade headers or key).
struct UpgradeAnswer {
    bool accepted;
    std::string bytes;
};
UpgradeAnswer answer_upgrade(const http::Request& request, std::string_view path);

// Appends one unmasked, final frame.
void append_frame(std::vector<std::uint8_t>& out, Opcode opcode, std::span<const std::uint8_t> payload);
// The bytes of a close frame with `code` (none: an empty close frame).
std::vector<std::uint8_t> close_frame(std::optional<std::uint16_t> code);

}  // namespace tavik_testbed::farend::ws
