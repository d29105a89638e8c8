#include "testbed/farend/vpn_server.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/types.hpp"

namespace tavik_testbed::farend {

namespace log = tavik_base::log;
using tavik_base::unexpected;
constexpr const char* kTarget = "tavik_testbed::farend";
constexpr std::size_t kPathHistory = 64;

// Only a full queue is counted as a drop and leaves the path live. Any other send error marks the
// path as ended; later pushes then return at the first check, uncounted.
bool PathLink::push(OutFrame frame) {
    if (!live.load(std::memory_order_relaxed)) return false;
    frame.queued = std::chrono::steady_clock::now();
    auto sent = writer.try_send(std::move(frame));
    if (sent) return true;
    if (sent.error() == tavik_base::TrySendError::Full) {
        downlink_dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
        live.store(false, std::memory_order_relaxed);
    }
    return false;
}

Session::Session(const AcceptedHandshake& hs, ServerE2eSession cipher, std::chrono::milliseconds reorder_timeout)
    : id(hs.session_id),
      eph_public_key(hs.eph_public_key),
      user_token(hs.user_token),
      region(hs.desired_region),
      cipher_(std::move(cipher)) {
    reorder_.timeout = reorder_timeout;
}

Session::~Session() = default;

void Session::attach(std::shared_ptr<PathLink> link) {
    std::lock_guard lock(paths_mu_);
    // Stops pushes by holders of the old link and makes it a candidate for removal from the
    // history below, so this must come before the search.
    if (auto it = current_.find(link->path_id); it != current_.end()) it->second->live = false;
    current_[link->path_id] = link;
    // Bounded: a long run with many reconnections forgets its oldest ended paths.
    if (history_.size() >= kPathHistory) {
        // The oldest ended link need not be the first entry. If all are still live, none is
        // removed and the list grows past the bound.
        auto ended = std::find_if(history_.begin(), history_.end(), [](const auto& l) { return !l->live; });
        if (ended != history_.end()) history_.erase(ended);
    }
    history_.push_back(std::move(link));
}

// Compares the pointer as well as the id, because an old connection may end after its replacement
// was attached. If B replaced A on path 1, A's detach finds B and leaves it there.
void Session::detach(const PathLink& link) {
    std::lock_guard lock(paths_mu_);
    if (auto it = current_.find(link.path_id); it != current_.end() && it->second.get() == &link) current_.erase(it);
}

std::shared_ptr<PathLink> Session::path(std::uint8_t path_id) const {
    std::lock_guard lock(paths_mu_);
    auto it = current_.find(path_id);
    return it == current_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PathLink>> Session::all_links() const {
    std::lock_guard lock(paths_mu_);
    return history_;
}

std::vector<std::shared_ptr<PathLink>> Session::live_links() const {
    std::vector<std::shared_ptr<PathLink>> out;
    std::lock_guard lock(paths_mu_);
    for (const auto& [id, link] : current_) {
        if (link->live) out.push_back(link);
    }
    return out;
}

void Session::set_stream0_out(std::shared_ptr<Stream0Out> out) {
    std::lock_guard lock(paths_mu_);
    stream0_out_ = std::move(out);
}

std::shared_ptr<Stream0Out> Session::stream0_out() const {
    std::lock_guard lock(paths_mu_);
    return stream0_out_;
}

void Session::uplink(const FrameView& frame, std::vector<DeliveredItem>& out) {
    // The frame's own path id picks the parameters, not the connection it came on.
    auto link = path(frame.path_id);
    std::optional<std::vector<std::uint8_t>> packet;
    if (link) packet = link->obfuscator.deobfuscate(frame.payload);
    if (!packet) {
        undecodable_up.fetch_add(1, std::memory_order_relaxed);
        TAVIK_LOG_DEBUG(kTarget, "uplink frame does not de-obfuscate", log::field("path", frame.path_id),
                        log::field("seq", frame.seq));
        return;
    }
    std::lock_guard lock(rx_mu_);
    open_released(reorder_.insert(frame.seq, std::move(*packet)), out);
}

void Session::poll(std::chrono::steady_clock::time_point now, std::vector<DeliveredItem>& out) {
    std::lock_guard lock(rx_mu_);
    if (reorder_.buffer.empty()) return;
    open_released(reorder_.poll(now), out);
}

void Session::open_released(tavik_multipath::reorder::Released released, std::vector<DeliveredItem>& out) {
    for (auto& [seq, packet] : released) {
        auto plain = cipher_.decrypt(packet);
        // The first four bytes are the stream number, so a plaintext of exactly four is valid and
        // has an empty payload.
        if (!plain || plain->size() < 4) {
            undecodable_up.fetch_add(1, std::memory_order_relaxed);
            if (!plain) {
                TAVIK_LOG_DEBUG(kTarget, "uplink packet does not decrypt", log::field("seq", seq),
                                log::field("error", plain.error().to_string()));
            }
            continue;
        }
        auto& p = *plain;
        // Big-endian, the mirror of seal_locked(): plaintext 00 00 00 07 AA BB becomes stream 7
        // with payload AA BB.
        const std::uint32_t stream = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
        p.erase(p.begin(), p.begin() + 4);
        out.push_back(DeliveredItem{stream, std::move(p)});
    }
}

// The caller holds tx_mu_, which guards the cipher. Callers take a sequence number only after this
// succeeds, so a failed encryption leaves no gap.
std::optional<std::vector<std::uint8_t>> Session::seal_locked(std::uint32_t stream,
                                                              std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> plain(4 + payload.size());
    plain[0] = static_cast<std::uint8_t>(stream >> 24);
    plain[1] = static_cast<std::uint8_t>(stream >> 16);
    plain[2] = static_cast<std::uint8_t>(stream >> 8);
    plain[3] = static_cast<std::uint8_t>(stream);
    std::copy(payload.begin(), payload.end(), plain.begin() + 4);
    auto packet = cipher_.encrypt(plain);
    if (!packet) return std::nullopt;
    return std::move(packet).value();
}

bool Session::queue_locked(PathLink& via, const Obfuscator& obfuscator, std::uint8_t header_path_id,
                           std::uint32_t seq, std::span<const std::uint8_t> packet, bool data) {
    const std::vector<std::uint8_t> envelope = obfuscator.obfuscate(packet);
    return via.push(OutFrame{build_frame(id, seq, header_path_id, envelope), data});
}

bool Session::send_via(PathLink& via, const Obfuscator& obfuscator, std::uint8_t header_path_id,
                       std::uint32_t stream, std::span<const std::uint8_t> payload, bool data) {
    // Sealing, numbering and queueing under one lock keep each path's queue in sequence order.
    std::lock_guard lock(tx_mu_);
    // Checked before sealing, so a path already full or ended uses no sequence number. The drop is
    // counted on the path, not on the session.
    if (!via.has_room()) {
        via.downlink_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    auto packet = seal_locked(stream, payload);
    if (!packet) return false;
    return queue_locked(via, obfuscator, header_path_id, next_seq_++, *packet, data);
}

bool Session::send_downlink(std::uint32_t stream, std::span<const std::uint8_t> payload) {
    const auto links = live_links();
    std::lock_guard lock(tx_mu_);
    // Advances on each call, even when no path takes the packet. With three links and a start of
    // 4, the order tried is 1, 2, 0. With no links the loop, and so the modulo, does not run.
    const std::size_t start = next_path_++;
    std::optional<std::vector<std::uint8_t>> packet;
    std::uint32_t seq = 0;
    for (std::size_t k = 0; k < links.size(); ++k) {
        PathLink& link = *links[(start + k) % links.size()];
        // Room first: a packet that no path takes must not use a sequence number, or the client would wait
        // for a gap that nothing fills.
        if (!link.has_room()) continue;
        // Sealed and numbered once, at the first path with room. If that path then refuses it, the
        // next one gets the same packet and number.
        if (!packet) {
            packet = seal_locked(stream, payload);
            if (!packet) return false;
            seq = next_seq_++;
        }
        // Another producer (an injection) can take the room meanwhile; the next path then gets the packet.
        if (queue_locked(link, link.obfuscator, link.path_id, seq, *packet, true)) return true;
    }
    downlink_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The number is used once this returns, so a frame the caller does not queue leaves a gap. The
// lock is already released by then, so another send may queue a later number first.
std::optional<std::vector<std::uint8_t>> Session::seal_frame(const PathLink& via, std::uint32_t stream,
                                                             std::span<const std::uint8_t> payload) {
    std::lock_guard lock(tx_mu_);
    auto packet = seal_locked(stream, payload);
    if (!packet) return std::nullopt;
    return build_frame(id, next_seq_++, via.path_id, via.obfuscator.obfuscate(*packet));
}

std::uint32_t Session::next_seq() const {
    std::lock_guard lock(tx_mu_);
    return next_seq_;
}

// Each refusal returns before the path is joined or the session list changes, so a rejected
// handshake leaves existing sessions as they were.
tavik_base::Result<VpnServer::Attached, std::string> VpnServer::attach(
    const AcceptedHandshake& hs, std::shared_ptr<PathLink> link, const std::function<void(Session&)>& on_new_session) {
    std::shared_ptr<Session> session;
    bool fresh = false;
    {
        std::lock_guard lock(mu_);
        for (const auto& s : sessions_) {
            if (s->id == hs.session_id) session = s;
        }
        if (session) {
            if (session->eph_public_key != hs.eph_public_key)
                return unexpected(std::string("session id already in use with another key"));
            if (session->user_token.expose() != hs.user_token.expose())
                return unexpected(std::string("session id already in use with another token"));
        } else {
            if (config_.refuse_unknown_tokens &&
                std::find(config_.known_tokens.begin(), config_.known_tokens.end(), hs.user_token.expose()) ==
                    config_.known_tokens.end()) {
                return unexpected(std::string("unknown user token"));
            }
            // Made before the eviction below, so a key that gives no cipher costs no older session
            // its place.
            auto cipher = ServerE2eSession::create(config_.keys.secret, hs.eph_public_key);
            if (!cipher) return unexpected(fmt::format("session key: {}", cipher.error().to_string()));
            session = std::make_shared<Session>(hs, std::move(cipher).value(), config_.reorder_timeout);
            fresh = true;
            // New sessions go to the back, so the search finds the oldest idle one. With 256 held
            // and one idle, that one goes and the new session makes 256 again. If all have live
            // paths, the loop stops and the limit is exceeded.
            while (sessions_.size() >= config_.max_sessions) {
                auto idle = std::find_if(sessions_.begin(), sessions_.end(),
                                         [](const auto& s) { return s->live_links().empty(); });
                if (idle == sessions_.end()) break;
                sessions_.erase(idle);
            }
            sessions_.push_back(session);
        }
        // Under the same lock: a session is never seen without the path that made it.
        session->attach(std::move(link));
    }
    // The server lock is released by now, so the callback can call sessions() or newest(), which
    // would otherwise deadlock on the same mutex.
    if (fresh) {
        TAVIK_LOG_INFO(kTarget, "session up",
                       log::field("session", tavik_base::hex_encode(std::span(session->id).first(4))),
                       log::debug_field("region", session->region));
        if (on_new_session) on_new_session(*session);
        // A path that joins an existing session skips this block, so a reconnection does not queue
        // the credentials again.
        if (auto creds = credentials_json()) {
            if (session->send_downlink(kStreamCredentials, *creds)) {
                session->credentials_sent.fetch_add(1);
                TAVIK_LOG_INFO(kTarget, "credentials sent",
                               log::field("session", tavik_base::hex_encode(std::span(session->id).first(4))),
                               log::field("client_ip", config_.credentials->client_ip),
                               log::field("mtu", config_.credentials->mtu));
            } else {
                TAVIK_LOG_WARN(kTarget, "credentials could not be queued",
                               log::field("session", tavik_base::hex_encode(std::span(session->id).first(4))));
            }
        }
    }
    return Attached{std::move(session), fresh};
}

std::vector<std::shared_ptr<Session>> VpnServer::sessions() const {
    std::lock_guard lock(mu_);
    return {sessions_.begin(), sessions_.end()};
}

// The most recently created session; a reconnection to an older one does not move that one to the
// back.
std::shared_ptr<Session> VpnServer::newest() const {
    std::lock_guard lock(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
}

// An address that does not parse gives the same empty result as having no credentials configured,
// and attach() then sends nothing.
std::optional<std::vector<std::uint8_t>> VpnServer::credentials_json() const {
    if (!config_.credentials) return std::nullopt;
    const auto& c = *config_.credentials;
    tavik_core::types::WgCredentialsPayload record;
    record.server_pub = c.server_pub;
    record.client_priv = tavik_base::SecretString(c.client_priv);
    auto ip = tavik_base::Ipv4Addr::parse(c.client_ip);
    if (!ip) return std::nullopt;
    record.client_ip = *ip;
    record.mtu = c.mtu;
    return tavik_base::json::to_vec(record);
}

void deliver(Session& session, std::vector<DeliveredItem>& items, bool echo) {
    std::shared_ptr<Stream0Out> out;
    for (auto& item : items) {
        if (item.stream != kStreamWireGuard) {
            TAVIK_LOG_DEBUG(kTarget, "uplink on an unexpected stream dropped", log::field("stream", item.stream));
            continue;
        }
        session.stream0_packets_up.fetch_add(1, std::memory_order_relaxed);
        session.stream0_bytes_up.fetch_add(item.payload.size(), std::memory_order_relaxed);
        // Kept once found, so the rest of the batch uses one sink even if it is replaced
        // meanwhile. A sink takes precedence over echo; with neither, the packet is counted but
        // goes nowhere.
        if (!out) out = session.stream0_out();
        if (out) {
            out->send(item.payload);
        } else if (echo) {
            session.send_downlink(kStreamWireGuard, item.payload);
        }
    }
}

}  // namespace tavik_testbed::farend
