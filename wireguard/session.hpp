#pragma once
// One transport session: the pair of keys a completed handshake gave, their counters and replay window, and
// one cipher context per direction kept for the session's life.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/error.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/replay.hpp"

namespace tavik_wireguard {

class Session {
public:
    // Null when the crypto library refuses the keys.
    static std::unique_ptr<Session> create(const noise::SessionKeys& keys, Instant now);

    std::uint32_t local_index() const { return local_index_; }
    std::uint32_t remote_index() const { return remote_index_; }
    bool initiator() const { return initiator_; }
    Instant created() const { return created_; }
    std::uint64_t next_send_counter() const { return send_counter_; }
    // Whether another packet may be sent under these keys (the counter space is not used up).
    bool can_send() const { return send_counter_ < ReplayWindow::kRejectAfterMessages; }

    // Writes a transport message carrying `packet` (zero-padded to a multiple of 16) into `out`; returns its size.
    // `packet` may lie anywhere, in `out` too.
    tavik_base::Result<std::size_t, WgError> encrypt(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
    // Authenticates and decrypts a transport message (its type and receiver index already matched) into `out`;
    // returns the plaintext's size, padding included.
    tavik_base::Result<std::size_t, WgError> decrypt(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);

    // Lets tests reach the end of the counter space without sending 2^64 packets.
    void set_send_counter_for_testing(std::uint64_t c) { send_counter_ = c; }

private:
    Session() = default;

    std::uint32_t local_index_ = 0;
    std::uint32_t remote_index_ = 0;
    bool initiator_ = false;
    Instant created_{};
    std::uint64_t send_counter_ = 0;
    std::optional<crypto::ChaCha20Poly1305> send_;
    std::optional<crypto::ChaCha20Poly1305> receive_;
    ReplayWindow replay_;
};

}  // namespace tavik_wireguard
