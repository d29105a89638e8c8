#include "client/session.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/random.hpp"
#include "core/obfuscation/registry.hpp"

namespace tavik_client::session {

namespace log = tavik_base::log;
using tavik_core::obfuscation::registry::FunctionRegistry;
constexpr const char* kTarget = "tavik_client::session";

tavik_base::Result<std::unique_ptr<ClientSession>, tavik_core::crypto::CryptoError> ClientSession::create(
    const tavik_core::crypto::PublicKey& server_pubkey) {
    // Key agreement comes first, so a server key that cannot be used returns its error before any
    // session object exists.
    auto cipher = tavik_core::crypto::ClientE2eSession::create(server_pubkey);
    if (!cipher) return tavik_base::unexpected(std::move(cipher).error());
    // The constructor is private, which puts it out of reach of std::make_unique; a member may
    // call it through new.
    std::unique_ptr<ClientSession> s(new ClientSession(std::move(cipher).value()));
    tavik_base::random::fill(s->session_id);
    s->server_pubkey = server_pubkey;
    return s;
}

// The pointer leads into `paths`, so it must not be kept across add_path, which can move the
// entries. An id that was never added gives null.
PathEntry* ClientSession::find_path(std::uint8_t path_id) {
    for (auto& p : paths) {
        if (p.path_id == path_id) return &p;
    }
    return nullptr;
}

ObfuscationParams ClientSession::add_path(std::uint8_t path_id) {
    ObfuscationParams params;
    params.key = tavik_base::random::bytes(32);
    // One draw sets both the layer count and the list of combinations, so the two agree: i = 2
    // takes combos[2] and three layers.
    const std::size_t i = tavik_base::random::uniform_index(3);
    // The registry is the same for every session: built once and shared read-only, not rebuilt per path.
    const auto& choices = FunctionRegistry::shared().combos[i];
    params.layers = static_cast<std::uint8_t>(i + 1);
    params.max_padding = 16;
    params.function_combo = choices[tavik_base::random::uniform_index(choices.size())];
    params.fn_initor = tavik_core::types::FunctionInitializers::make_default();

    // Parameters made here always satisfy the obfuscator's invariants.
    auto obfuscator = Obfuscator::create(params);
    PathEntry entry{path_id, std::move(obfuscator).value(), params};
    // Adding a known id again replaces its entry where it stands, so ids stay unique and the order
    // of `paths` is kept. The old key goes with the old entry.
    if (auto* existing = find_path(path_id)) {
        *existing = std::move(entry);
    } else {
        paths.push_back(std::move(entry));
    }
    path_monitor.add_path(path_id);
    // The weights are computed from the monitor's records, so the new path has to be recorded
    // there first.
    distributor.update_weights(path_monitor);
    return params;
}

std::optional<Outgoing> ClientSession::send_packet(std::uint32_t stream_id,
                                                   std::span<const std::uint8_t> payload) {
    return send_packet(stream_id, payload, [](std::uint8_t) { return true; });
}

std::optional<Outgoing> ClientSession::send_packet(std::uint32_t stream_id, std::span<const std::uint8_t> payload,
                                                   const PathFilter& eligible) {
    using tavik_core::crypto::kNonceLen;
    using tavik_core::crypto::kSessionOverhead;
    // The plaintext is laid out where its ciphertext goes and sealed in place: one buffer per packet.
    std::vector<std::uint8_t> packet(kSessionOverhead + 4 + payload.size());
    // The bytes before `plain` are left for the nonce and those after the payload for the tag. A
    // payload of 100 bytes makes a plaintext of 104.
    std::uint8_t* plain = packet.data() + kNonceLen;
    // The stream id travels with its highest byte first, the order open_released reads: 0x01020304
    // is written as 01 02 03 04.
    plain[0] = static_cast<std::uint8_t>(stream_id >> 24);
    plain[1] = static_cast<std::uint8_t>(stream_id >> 16);
    plain[2] = static_cast<std::uint8_t>(stream_id >> 8);
    plain[3] = static_cast<std::uint8_t>(stream_id);
    std::copy(payload.begin(), payload.end(), plain + 4);

    // Sealing comes before the path choice, so a failure here uses up no sequence number.
    if (!e2e.encrypt_into(std::span<const std::uint8_t>(plain, 4 + payload.size()), packet))
        return std::nullopt;
    auto chosen = distributor.distribute(std::move(packet), eligible);
    if (!chosen) return std::nullopt;
    auto* entry = find_path(chosen->path_id);
    if (entry == nullptr) return std::nullopt;
    return Outgoing{chosen->seq, chosen->path_id, entry->obfuscator.obfuscate(chosen->packet)};
}

std::vector<DownlinkItem> ClientSession::recv_packet(std::uint8_t path_id, std::uint32_t seq,
                                                     std::span<const std::uint8_t> payload,
                                                     std::optional<std::uint8_t> carrier,
                                                     tavik_multipath::reorder::Clock::time_point now) {
    std::vector<DownlinkItem> out;
    std::optional<std::vector<std::uint8_t>> packet;
    if (auto* entry = find_path(path_id)) packet = entry->obfuscator.deobfuscate(payload);
    auto* carrier_record = carrier ? path_monitor.get_mut(*carrier) : nullptr;
    if (!packet) {
        if (log::admit_line(deobfuscation_warnings_, log::Level::Warn, kTarget))
            TAVIK_LOG_WARN(kTarget, fmt::format("path {} deobfuscation failed for seq={}", path_id, seq));
        // Against the path that carried it: a relay that labels frames with another path's id must not be
        // able to switch that path off.
        if (carrier_record) carrier_record->record_failure();
        // Returning before the insert keeps a bad frame from taking its sequence number's place in
        // the reorder buffer.
        return out;
    }
    if (carrier_record) carrier_record->end_failure_run();
    open_released(reorder.insert(seq, std::move(*packet), now), out);
    return out;
}

void ClientSession::open_released(tavik_multipath::reorder::Released released, std::vector<DownlinkItem>& out,
                                  DecryptFailures failures) {
    using tavik_core::crypto::kNonceLen;
    using tavik_core::crypto::kSessionOverhead;
    for (auto& [seq, packet] : released) {
        // Opened in place: the plaintext replaces the ciphertext inside the packet's own buffer.
        const bool whole = packet.size() >= kSessionOverhead;  // a short one is refused by decrypt_into
        // The sizes are unsigned, so subtracting the overhead from a shorter packet would wrap to
        // a huge length.
        const std::size_t len = whole ? packet.size() - kSessionOverhead : 0;
        auto opened = e2e.decrypt_into(
            packet, whole ? std::span(packet).subspan(kNonceLen, len) : std::span<std::uint8_t>{});
        if (!opened) {
            if (failures == DecryptFailures::Log && log::admit_line(decrypt_warnings_, log::Level::Warn, kTarget))
                TAVIK_LOG_WARN(kTarget, fmt::format("downlink E2E decrypt failed: {}", opened.error().to_string()));
            // One packet that fails to open does not cost the others released with it.
            continue;
        }
        // Too short to hold a stream id, so it is dropped without a log line. Exactly four bytes
        // pass and give an item with an empty payload.
        if (len < 4) continue;
        const std::uint8_t* p = packet.data() + kNonceLen;
        // Each byte is widened before the shift, since a plain int would overflow for a top byte
        // of 0x80 or more, as in kStreamCredentials.
        const std::uint32_t stream = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
        // Nonce and stream id off the front, tag off the back; the payload moves down in place.
        packet.erase(packet.begin(), packet.begin() + kNonceLen + 4);
        // After the erase the buffer holds payload and tag; with `len` 104 this keeps the 100
        // payload bytes and cuts the tag.
        packet.resize(len - 4);
        out.emplace_back(stream, std::move(packet));
    }
}

// Carries the monitor's present state into the reorder timeout and the path weights. The timeout
// is set only here in this class, while add_path refreshes the weights as well.
void ClientSession::update_adaptive_params() {
    reorder.timeout = path_monitor.reorder_timeout();
    distributor.update_weights(path_monitor);
}

}  // namespace tavik_client::session
