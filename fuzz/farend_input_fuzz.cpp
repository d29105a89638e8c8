// What a client sends the test far end, as its parsers see it: the bytes as a WebSocket stream (fed in
// uneven pieces), as an HTTP request, and as a path handshake. None may crash; what they accept must hold.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/crypto.hpp"
#include "testbed/farend/handshake.hpp"
#include "testbed/farend/http.hpp"
#include "testbed/farend/ws_codec.hpp"

namespace {

using namespace tavik_testbed::farend;

void websocket(std::span<const std::uint8_t> input) {
    ws::FrameReader reader(4096);
    std::size_t at = 0, step = 1;
    while (at < input.size()) {
        const std::size_t n = std::min(step, input.size() - at);
        auto room = reader.prepare(n);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        reader.commit(n);
        at += n;
        step = step * 3 % 17 + 1;
        while (auto e = reader.next()) {
            if (e->kind == ws::Event::Kind::Message && e->data.size() > 4096) std::abort();
            if (e->kind != ws::Event::Kind::Message && e->kind != ws::Event::Kind::ProtocolError && e->data.size() > 125)
                std::abort();
        }
    }
}

void request(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto r = http::parse_request(text);
    if (!r || !*r) return;
    const auto& p = **r;
    if (p.consumed > text.size() || p.request.body.size() > p.consumed) std::abort();
    (void)ws::answer_upgrade(p.request, "/tavik-relay/");
}

void handshake(std::span<const std::uint8_t> input) {
    static const auto keys = tavik_core::crypto::ServerKeyPair::generate();
    (void)accept_handshake(input, keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    websocket(input);
    request(input);
    handshake(input);
    return 0;
}
