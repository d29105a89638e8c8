// The test far end's readers of what a client sends: the HTTP request reader (management calls and the
// WebSocket upgrade) with the upgrade's answer, the WebSocket frame reader fed in pieces, and a path's first
// message (handshake record, sealed payload, obfuscation parameters) followed by frames through the
// accepted path's obfuscator. The first input byte picks the reader.
//
// The server key is the fixed one of testbed/farend/testdata/vectors.json, so the saved corpus can hold a
// handshake that opens and the fuzzer reaches the payload and parameter readers behind the sealed box.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/crypto.hpp"
#include "testbed/farend/frame.hpp"
#include "testbed/farend/handshake.hpp"
#include "testbed/farend/http.hpp"
#include "testbed/farend/ws_codec.hpp"

using namespace tavik_testbed::farend;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const tavik_core::crypto::ServerKeyPair& server_keys() {
    static const auto keys = [] {
        tavik_core::crypto::ServerKeyPair k;
        std::array<std::uint8_t, 32> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
        k.secret = tavik_core::crypto::Key(std::span<const std::uint8_t, 32>(secret));
        k.public_key = tavik_core::crypto::x25519_public(k.secret.span());
        return k;
    }();
    return keys;
}

void read_request(std::span<const std::uint8_t> in) {
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    // Small limits too, so the over-limit refusals are reached.
    for (const http::Limits limits : {http::Limits{}, http::Limits{.max_head = 64, .max_body = 16}}) {
        auto parsed = http::parse_request(text, limits);
        if (!parsed) {
            check(parsed.error().status >= 400 && parsed.error().status <= 599);
            continue;
        }
        if (!*parsed) continue;
        check((*parsed)->consumed > 0 && (*parsed)->consumed <= text.size());
        check((*parsed)->request.body.size() <= limits.max_body);
        // Every prefix that ends before the request does is incomplete or refused, never a different request.
        auto shorter = http::parse_request(text.substr(0, (*parsed)->consumed - 1), limits);
        check(!shorter || !*shorter);
        (void)ws::answer_upgrade((*parsed)->request, "/ws");
    }
}

void read_frames(std::span<const std::uint8_t> in) {
    if (in.empty()) return;
    // The first byte sets the size of the pieces the stream arrives in.
    const std::size_t piece = std::size_t{in[0]} % 17 + 1;
    in = in.subspan(1);
    ws::FrameReader reader(4096);
    bool failed = false;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        const std::size_t n = std::min(piece, in.size() - at);
        auto room = reader.prepare(n);
        check(room.size() >= n);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        reader.commit(n);
        while (auto event = reader.next()) {
            check(!failed);  // nothing after a protocol error
            if (event->kind == ws::Event::Kind::ProtocolError) failed = true;
            if (event->kind == ws::Event::Kind::Message) check(event->data.size() <= 4096);
            if (event->kind == ws::Event::Kind::Ping || event->kind == ws::Event::Kind::Pong) {
                check(event->data.size() <= 125);
            }
        }
    }
}

// Takes a piece of `in` that a 2-byte big-endian length announces (what is there when it says more).
std::span<const std::uint8_t> take(std::span<const std::uint8_t>& in) {
    if (in.size() < 2) {
        in = {};
        return {};
    }
    const std::size_t n = std::min<std::size_t>(std::size_t{in[0]} << 8 | in[1], in.size() - 2);
    auto piece = in.subspan(2, n);
    in = in.subspan(2 + n);
    return piece;
}

// A handshake record, then frames, as the accepted path reads them; each one behind its length.
void read_path(std::span<const std::uint8_t> in) {
    auto accepted = accept_handshake(take(in), server_keys());
    if (!accepted) return;
    while (!in.empty()) {
        const auto message = take(in);
        if (auto frame = parse_frame(message)) {
            check(frame->payload.size() + kFrameHeaderLen == message.size());
            (void)accepted->obfuscator.deobfuscate(frame->payload);
        } else {
            check(message.size() < kFrameHeaderLen);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: read_request(rest); break;
        case 1: read_frames(rest); break;
        default: read_path(rest); break;
    }
    return 0;
}
