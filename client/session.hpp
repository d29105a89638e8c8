#pragma once
// The per-session packet pipeline: stream-id framing, end-to-end encryption, per-path obfuscation,
// path choice with sequence numbers on the way out; de-obfuscation, reordering and decryption on the way in.
// Owned by the connection manager and used from one task; nothing here locks.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log_limit.hpp"
#include "core/crypto.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "core/types.hpp"
#include "multipath/distributor.hpp"
#include "multipath/path_monitor.hpp"
#include "multipath/reorder.hpp"

namespace tavik_client::session {

using tavik_core::obfuscation::obfuscator::Obfuscator;
using tavik_core::types::ObfuscationParams;

inline constexpr std::uint32_t kStreamWireGuard = 0;
inline constexpr std::uint32_t kStreamCredentials = 0xFFFFFFFF;

struct PathEntry {
    std::uint8_t path_id;
    Obfuscator obfuscator;
    ObfuscationParams params;
};

// One uplink packet ready for framing.
struct Outgoing {
    std::uint32_t seq;
    std::uint8_t path_id;
    std::vector<std::uint8_t> envelope;
};

// (stream id, payload) of one decrypted downlink packet.
using DownlinkItem = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

class ClientSession {
  public:
    // Stands for `ClientSession::new`. Fails only when the server key is unusable for key agreement.
    static tavik_base::Result<std::unique_ptr<ClientSession>, tavik_core::crypto::CryptoError> create(
        const tavik_core::crypto::PublicKey& server_pubkey);

    // New obfuscation parameters for the path (fresh key and combination on every call); the path's record
    // starts afresh and active.
    ObfuscationParams add_path(std::uint8_t path_id);

    // Which paths may take a packet now (the owner's view: a live writer with room).
    using PathFilter = std::function<bool(std::uint8_t)>;

    // None when encryption fails, no path is active, or the chosen path has no entry. With a filter, the
    // scheduler chooses among the active paths it accepts (none accepted: none, and no sequence number is
    // used).
    std::optional<Outgoing> send_packet(std::uint32_t stream_id, std::span<const std::uint8_t> payload);
    std::optional<Outgoing> send_packet(std::uint32_t stream_id, std::span<const std::uint8_t> payload,
                                        const PathFilter& eligible);

    // The payloads this frame releases, in sequence order; never fails (bad input is logged and dropped).
    // `path_id` is the id the frame carries (it picks the de-obfuscation). The frame answers for `carrier`,
    // the path whose connection carried it (none: a connection no longer the path's own): one that does not
    // de-obfuscate is a failure of that path, one that does ends its run of failures, so only frames that
    // fail in a row switch it off. `now` is the reorder buffer's time (the owner's clock).
    std::vector<DownlinkItem> recv_packet(std::uint8_t path_id, std::uint32_t seq, std::span<const std::uint8_t> payload,
                                          std::optional<std::uint8_t> carrier,
                                          tavik_multipath::reorder::Clock::time_point now);
    // A frame that arrived on the path it names, now.
    std::vector<DownlinkItem> recv_packet(std::uint8_t path_id, std::uint32_t seq, std::span<const std::uint8_t> payload) {
        return recv_packet(path_id, seq, payload, path_id, tavik_multipath::reorder::Clock::now());
    }

    enum class DecryptFailures { Log, Silent };

    // Decrypts released packets and splits off their stream ids, appending to `out`; used for the packets
    // recv_packet releases (failures logged) and for those a poll of `reorder` releases (the connection
    // manager's poll drops them silently).
    void open_released(tavik_multipath::reorder::Released released, std::vector<DownlinkItem>& out,
                       DecryptFailures failures = DecryptFailures::Log);

    void update_adaptive_params();

    PathEntry* find_path(std::uint8_t path_id);

    std::vector<PathEntry> paths;  // in the order the paths were first added
    tavik_multipath::reorder::ReorderBuffer reorder;
    tavik_core::crypto::ClientE2eSession e2e;
    tavik_multipath::distributor::Distributor distributor;
    tavik_multipath::path_monitor::PathMonitor path_monitor;
    std::array<std::uint8_t, 16> session_id{};
    tavik_core::crypto::PublicKey server_pubkey{};

  private:
    explicit ClientSession(tavik_core::crypto::ClientE2eSession cipher) : e2e(std::move(cipher)) {}

    // A relay decides how many undecodable or undecryptable packets arrive: their warnings come in bursts,
    // with the count of those held back, never one line per packet.
    tavik_base::log::LogLimit deobfuscation_warnings_;
    tavik_base::log::LogLimit decrypt_warnings_;
};

}  // namespace tavik_client::session
