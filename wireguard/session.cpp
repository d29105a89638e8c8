/*
 * Seals packets into transport messages and opens received ones under the keys of one finished
 * handshake. Sending takes its nonce from a counter that advances with each sealed message;
 * receiving takes it from the message and runs it past the replay window before and after
 * decryption. The two directions share no key or counter.
 */
#include "wireguard/session.hpp"

#include <cstring>

#include "wireguard/messages.hpp"

namespace tavik_wireguard {

using tavik_base::unexpected;
using namespace messages;

std::unique_ptr<Session> Session::create(const noise::SessionKeys& keys, Instant now) {
    std::unique_ptr<Session> s(new Session());
    s->send_ = crypto::ChaCha20Poly1305::create(keys.send.span());
    s->receive_ = crypto::ChaCha20Poly1305::create(keys.receive.span());
    if (!s->send_ || !s->receive_) return nullptr;
    s->local_index_ = keys.local_index;
    s->remote_index_ = keys.remote_index;
    s->initiator_ = keys.initiator;
    s->created_ = now;
    return s;
}

tavik_base::Result<std::size_t, WgError> Session::encrypt(std::span<const std::uint8_t> packet,
                                                          std::span<std::uint8_t> out) {
    // Rounds up to 16: 20 bytes become 32, for a 64-byte message. An empty packet stays 0 and
    // gives a bare 32-byte message.
    const std::size_t padded = (packet.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    const std::size_t total = kDataOverhead + padded;
    if (out.size() < total) return unexpected(WgError::DestinationBufferTooSmall);
    if (!can_send()) return unexpected(WgError::NoCurrentSession);
    std::uint8_t* body = out.data() + kDataHeaderSize;
    // One contiguous in-place pass: a split update (packet, then its padding) costs the cipher more than the copy.
    if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
    std::memset(body + packet.size(), 0, padded - packet.size());
    const bool sealed = send_->seal(noise::nonce(send_counter_), {}, crypto::Bytes(body, padded), body, body + padded);
    if (!sealed) return unexpected(WgError::CryptoFailure);
    // The header is written only now because `packet` may overlap these bytes of `out`; storing it
    // before the memmove would corrupt the packet.
    store_le32(out.data(), kData);
    store_le32(out.data() + data::kReceiver, remote_index_);
    store_le64(out.data() + data::kCounter, send_counter_);
    // Moving on after each sealed message keeps a nonce from being used twice under this key.
    ++send_counter_;
    return total;
}

tavik_base::Result<std::size_t, WgError> Session::decrypt(std::span<const std::uint8_t> msg,
                                                          std::span<std::uint8_t> out) {
    if (msg.size() < kDataOverhead) return unexpected(WgError::IncorrectPacketLength);
    const std::uint64_t counter = load_le64(msg.data() + data::kCounter);
    switch (replay_.check(counter)) {
        case ReplayWindow::Verdict::Fresh: break;
        case ReplayWindow::Verdict::Duplicate: return unexpected(WgError::DuplicateCounter);
        case ReplayWindow::Verdict::TooOld:
        case ReplayWindow::Verdict::OutOfRange: return unexpected(WgError::InvalidCounter);
    }
    const std::size_t len = msg.size() - kDataOverhead;
    if (out.size() < len) return unexpected(WgError::DestinationBufferTooSmall);
    const std::uint8_t* body = msg.data() + kDataHeaderSize;
    if (!receive_->open(noise::nonce(counter), {}, crypto::Bytes(body, len), body + len, out.data())) {
        return unexpected(WgError::InvalidAeadTag);
    }
    // Recorded only after authentication; otherwise a forged high counter would push the window
    // ahead and shut out genuine packets.
    replay_.accept(counter);
    return len;
}

}  // namespace tavik_wireguard
