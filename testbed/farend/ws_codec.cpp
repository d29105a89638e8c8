/*
 * Implements the server side of the WebSocket protocol: it answers the HTTP upgrade request,
 * parses masked client frames and builds unmasked server frames. Received bytes go into the space
 * from FrameReader::prepare(), and next() then yields whole messages, pings, pongs, closes or a
 * protocol error, after which it yields nothing more. Event payloads are views into the reader's
 * buffers, so they must be used before the next call to prepare() or next().
 */
#include "testbed/farend/ws_codec.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/encoding.hpp"

namespace tavik_testbed::farend::ws {

// The key is hashed as the text the client sent, not as its 16 decoded bytes. The result is empty
// if the digest cannot be computed.
std::string accept_value(std::string_view client_key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(client_key);
    input.append(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
    return tavik_base::base64_encode(std::span<const std::uint8_t>(digest, len));
}

namespace {

// XORs `n` bytes with the repeating 4-byte masking key, eight at a time (every frame's payload passes here).
// The client's WebSocket code masks the same way; this file shares none of it on purpose, so that each side's
// reading of RFC 6455 checks the other's.
void unmask(std::uint8_t* data, std::size_t n, const std::uint8_t* key) {
    const std::uint8_t key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::uint64_t wide;
    // Key and data words are loaded the same way, so the XOR gives the same bytes on any byte
    // order.
    std::memcpy(&wide, key8, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        w ^= wide;
        std::memcpy(data + i, &w, 8);
    }
    // Here i is a multiple of 8, so the key starts again at key[0]. With 13 bytes, the loop above
    // handles 0 to 7, and bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
    for (; i < n; ++i) data[i] ^= key[i & 3];
}

}  // namespace

// Returns all the free space at the end, at least n bytes, and reuses consumed space before
// growing. With a 100-byte buffer holding data from 60 to 90 and n = 50, the 30 bytes move to the
// front and 70 are free, so nothing is allocated.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buf_.size() - end_ < n) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    }
    return std::span(buf_).subspan(end_);
}

std::optional<Event> FrameReader::fail(std::uint16_t code) {
    failed_ = true;
    return Event{Event::Kind::ProtocolError, Opcode::Close, {}, code};
}

std::optional<Event> FrameReader::next() {
    while (!failed_) {
        const std::uint8_t* p = buf_.data() + begin_;
        const std::size_t avail = end_ - begin_;
        // A frame is consumed only when complete: returning for lack of bytes leaves begin_
        // unchanged, and the header is parsed again when more have come.
        if (avail < 2) return std::nullopt;
        const bool fin = (p[0] & 0x80) != 0;
        const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
            if (avail < 4) return std::nullopt;
            len = std::uint64_t{p[2]} << 8 | p[3];
            header = 4;
        } else if (len == 127) {
            if (avail < 10) return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
            header = 10;
            if (len >> 63) return fail(kCloseProtocolError);
        }
        if ((p[0] & 0x70) != 0 || !masked) return fail(kCloseProtocolError);
        const bool control = (p[0] & 0x08) != 0;
        switch (opcode) {
            case Opcode::Continuation:
            case Opcode::Text:
            case Opcode::Binary:
            case Opcode::Close:
            case Opcode::Ping:
            case Opcode::Pong:
                break;
            default:
                return fail(kCloseProtocolError);
        }
        if (control && (!fin || len > 125)) return fail(kCloseProtocolError);
        if (!control) {
            const std::uint64_t joined = in_message_ ? fragments_.size() : 0;
            // Tested before the payload has arrived, so an oversized frame is refused from its
            // header. The limit covers the joined message: with a limit of 1000 and 800 bytes
            // held, a 300-byte fragment is refused.
            if (len > max_message_ || joined + len > max_message_) return fail(kCloseTooBig);
            if ((opcode == Opcode::Continuation) != in_message_) return fail(kCloseProtocolError);
        }
        const std::size_t total = header + 4 + static_cast<std::size_t>(len);
        if (avail < total) return std::nullopt;

        std::uint8_t* data = buf_.data() + begin_ + header + 4;
        // Changes the buffer in place, so it must run once per frame: after the completeness
        // check, and with begin_ moved past the frame straight afterwards.
        unmask(data, static_cast<std::size_t>(len), p + header);
        begin_ += total;
        std::span<const std::uint8_t> payload(data, static_cast<std::size_t>(len));

        // Control frames may arrive between the fragments of a message, so they return without
        // touching fragments_ or in_message_.
        if (control) {
            if (opcode == Opcode::Ping) return Event{Event::Kind::Ping, opcode, payload, 0};
            if (opcode == Opcode::Pong) return Event{Event::Kind::Pong, opcode, payload, 0};
            // A close body is empty or starts with a two-byte code, so a single byte is an error.
            // Bytes 03 E8 give 1000; an empty body leaves close_code at 0.
            if (payload.size() == 1) return fail(kCloseProtocolError);
            Event e{Event::Kind::Close, opcode, payload, 0};
            if (payload.size() >= 2) e.close_code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
            return e;
        }
        if (!in_message_ && fin) return Event{Event::Kind::Message, opcode, payload, 0};
        if (!in_message_) {
            in_message_ = true;
            message_opcode_ = opcode;
            fragments_.assign(payload.begin(), payload.end());
            continue;
        }
        fragments_.insert(fragments_.end(), payload.begin(), payload.end());
        if (!fin) continue;
        // Only the flag is cleared, because the event still refers to fragments_; the next
        // fragmented message overwrites its contents.
        in_message_ = false;
        return Event{Event::Kind::Message, message_opcode_, fragments_, 0};
    }
    return std::nullopt;
}

namespace {

bool contains_token(std::string_view list, std::string_view token) {
    // A comma-separated list of tokens, compared without regard to ASCII case.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Sizes are compared first because std::equal reads as many characters from token as item
        // has. In "keep-alive, Upgrade" the second item, once trimmed, matches "upgrade".
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

UpgradeAnswer refuse(std::uint16_t status, std::string text, bool version_header = false) {
    http::Response r;
    r.status = status;
    r.content_type = "text/plain";
    r.body = std::move(text);
    if (version_header) r.extra_headers.emplace_back("Sec-WebSocket-Version", "13");
    return {false, http::serialize(r)};
}

}  // namespace

UpgradeAnswer answer_upgrade(const http::Request& req, std::string_view path) {
    if (req.method != "GET" || req.target != path) return refuse(404, "not found");
    const std::string* upgrade = req.header("Upgrade");
    const std::string* connection = req.header("Connection");
    if (upgrade == nullptr || !contains_token(*upgrade, "websocket") || connection == nullptr ||
        !contains_token(*connection, "upgrade")) {
        return refuse(400, "not a websocket upgrade");
    }
    const std::string* version = req.header("Sec-WebSocket-Version");
    if (version == nullptr || *version != "13") return refuse(426, "websocket version 13 only", true);
    const std::string* key = req.header("Sec-WebSocket-Key");
    // A missing key is refused like a malformed one, so *key below is read only when the header
    // exists.
    auto decoded = key ? tavik_base::base64_decode(*key) : std::nullopt;
    if (!decoded || decoded->size() != 16) return refuse(400, "bad Sec-WebSocket-Key");
    return {true, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept_value(*key) + "\r\n\r\n"};
}

// Writes one final frame with the shortest length form: 125 is a single byte, 300 becomes 126, 01,
// 2C, and 70000 becomes 127 followed by eight bytes.
void append_frame(std::vector<std::uint8_t>& out, Opcode opcode, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

// Without a code the close body is empty; code 1000 becomes 03 E8.
std::vector<std::uint8_t> close_frame(std::optional<std::uint16_t> code) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> payload;
    if (code) payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code)};
    append_frame(out, Opcode::Close, payload);
    return out;
}

}  // namespace tavik_testbed::farend::ws
