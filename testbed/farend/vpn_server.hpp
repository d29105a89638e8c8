#pragma once
// The VPN server behind the relays: sessions keyed by session id, each with its end-to-end cipher, the
// obfuscation of each of its paths, a reorder buffer for uplink packets and a downlink sequence counter.
// No I/O here: paths come in as PathLinks (a bounded queue of frames into their connection's writer), and
// stream-0 payloads leave through a Stream0Out that the network layer supplies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "core/crypto.hpp"
#include "multipath/reorder.hpp"
#include "testbed/farend/frame.hpp"
#include "testbed/farend/handshake.hpp"
#include "testbed/farend/server_crypto.hpp"

namespace tavik_testbed::farend {

inline constexpr std::uint32_t kStreamWireGuard = 0;
inline constexpr std::uint32_t kStreamCredentials = 0xFFFFFFFF;

// One message for a path's writer. `data` frames are subject to the relay's downlink faults; injected
// frames are not. The session's own downlink (queued through PathLink::push, which sets `queued`) is, as a
// sound server's, dropped when it has waited in the queue past tavik_transport::kMaxQueueDelay; floods,
// which are queued without the time, never are.
struct OutFrame {
    std::vector<std::uint8_t> bytes;
    bool data = true;
    std::optional<std::chrono::steady_clock::time_point> queued{};
    std::size_t queued_bytes() const { return bytes.size(); }
};

// Capacity of a path's writer queue, in frames and in bytes (an injected frame may be megabytes): downlink
// that finds it full goes to another path or is dropped (counted), as a real server would.
inline constexpr std::size_t kPathQueue = 1024;
inline constexpr std::size_t kPathQueueBytes = std::size_t{4} << 20;

// A path as the VPN server sees it, shared by its connection task and its session.
struct PathLink {
    PathLink(std::size_t relay_index, std::uint8_t id, Obfuscator obf, tavik_base::Sender<OutFrame> tx)
        : relay(relay_index), path_id(id), obfuscator(std::move(obf)), writer(std::move(tx)) {}

    // Queues a frame without waiting; false (and counted) when the queue is full or the path has ended.
    bool push(OutFrame frame);
    // Whether the path is live and its queue has room for another frame now.
    bool has_room() const { return live.load(std::memory_order_relaxed) && writer.has_room(); }

    const std::size_t relay;
    const std::uint8_t path_id;
    const Obfuscator obfuscator;
    tavik_base::Sender<OutFrame> writer;
    std::atomic<bool> live{true};
    std::atomic<bool> held{false};            // closed with a close frame, TCP and TLS kept open (a fault)
    std::atomic<std::uint32_t> injecting{0};  // tasks still queueing injected frames on this path
    std::atomic<std::uint64_t> frames_up{0}, bytes_up{0}, frames_down{0}, bytes_down{0}, downlink_dropped{0};
    std::atomic<std::uint64_t> stale_dropped{0};  // data frames that waited in the queue past the bound
};

// Where a session's stream-0 payloads go (a UDP socket to the WireGuard peer).
class Stream0Out {
public:
    virtual ~Stream0Out() = default;
    virtual void send(std::span<const std::uint8_t> datagram) = 0;
};

struct DeliveredItem {
    std::uint32_t stream;
    std::vector<std::uint8_t> payload;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(const AcceptedHandshake& hs, ServerE2eSession cipher, std::chrono::milliseconds reorder_timeout);
    ~Session();

    const SessionId id;
    const tavik_core::crypto::PublicKey eph_public_key;
    const tavik_base::SecretString user_token;
    const std::string region;

    // Adds or replaces the path with this id (a reconnection brings new obfuscation parameters).
    void attach(std::shared_ptr<PathLink> link);
    void detach(const PathLink& link);
    std::shared_ptr<PathLink> path(std::uint8_t path_id) const;
    std::vector<std::shared_ptr<PathLink>> all_links() const;  // every path the session had, in order
    std::vector<std::shared_ptr<PathLink>> live_links() const;

    // An uplink frame that arrived on some path: de-obfuscated with the parameters of the path id it
    // carries, put through the reorder buffer, decrypted; released payloads are appended to `out`.
    void uplink(const FrameView& frame, std::vector<DeliveredItem>& out);
    // Packets whose gap has timed out.
    void poll(std::chrono::steady_clock::time_point now, std::vector<DeliveredItem>& out);

    // A downlink packet on the next live path (round robin) whose queue has room, or else on the next one
    // after it that has room: encrypted, obfuscated for that path, framed with the session id, the next
    // sequence number and that path's id. False when no path took it; the packet is then dropped, counted
    // in `downlink_dropped`, and uses no sequence number.
    bool send_downlink(std::uint32_t stream, std::span<const std::uint8_t> payload);
    // The same on path `via` only, obfuscated with `obfuscator` and carrying `header_path_id` in the frame.
    // `data`: subject to the relay's downlink faults (injected frames are not).
    bool send_via(PathLink& via, const Obfuscator& obfuscator, std::uint8_t header_path_id, std::uint32_t stream,
                  std::span<const std::uint8_t> payload, bool data = true);
    // The frame send_via would queue on `via` (its own parameters and id), for a caller that waits for room
    // itself. None when the packet cannot be sealed.
    std::optional<std::vector<std::uint8_t>> seal_frame(const PathLink& via, std::uint32_t stream,
                                                        std::span<const std::uint8_t> payload);
    // The sequence number the next downlink packet will get.
    std::uint32_t next_seq() const;

    void set_stream0_out(std::shared_ptr<Stream0Out> out);
    std::shared_ptr<Stream0Out> stream0_out() const;

    std::atomic<std::uint64_t> stream0_packets_up{0}, stream0_bytes_up{0}, undecodable_up{0};
    std::atomic<std::uint64_t> downlink_dropped{0};  // downlink packets no live path had room for
    std::atomic<std::size_t> credentials_sent{0};

private:
    std::optional<std::vector<std::uint8_t>> seal_locked(std::uint32_t stream, std::span<const std::uint8_t> payload);
    // Obfuscates `packet` for the path, frames it with `seq` and queues it without waiting.
    bool queue_locked(PathLink& via, const Obfuscator& obfuscator, std::uint8_t header_path_id,
                      std::uint32_t seq, std::span<const std::uint8_t> packet, bool data);
    void open_released(tavik_multipath::reorder::Released released, std::vector<DeliveredItem>& out);

    mutable std::mutex paths_mu_;
    std::map<std::uint8_t, std::shared_ptr<PathLink>> current_;
    std::vector<std::shared_ptr<PathLink>> history_;
    std::shared_ptr<Stream0Out> stream0_out_;

    std::mutex rx_mu_;  // decryption and the reorder buffer
    mutable std::mutex tx_mu_;  // encryption, the sequence counter and the path rotation
    ServerE2eSession cipher_;
    tavik_multipath::reorder::ReorderBuffer reorder_;
    std::uint32_t next_seq_ = 0;
    std::size_t next_path_ = 0;
};

struct Credentials {
    std::string server_pub, client_priv, client_ip;
    std::uint16_t mtu = 1420;
};

class VpnServer {
public:
    struct Config {
        tavik_core::crypto::ServerKeyPair keys;
        std::optional<Credentials> credentials;
        bool refuse_unknown_tokens = false;
        std::vector<std::string> known_tokens;
        std::size_t max_sessions = 256;  // beyond it the oldest sessions without a live path are forgotten
        std::chrono::milliseconds reorder_timeout{200};
    };
    explicit VpnServer(Config config) : config_(std::move(config)) {}

    const tavik_core::crypto::ServerKeyPair& keys() const { return config_.keys; }

    struct Attached {
        std::shared_ptr<Session> session;
        bool new_session;
    };
    // Joins the path to its session (made on the first path: refused for an unknown token when configured,
    // or when its key or token differs from the session's), then sends the credentials when the session is
    // new. `on_new_session` runs for a new session before the credentials go out.
    tavik_base::Result<Attached, std::string> attach(const AcceptedHandshake& hs, std::shared_ptr<PathLink> link,
                                                     const std::function<void(Session&)>& on_new_session);

    std::vector<std::shared_ptr<Session>> sessions() const;  // oldest first
    std::shared_ptr<Session> newest() const;

    // The credentials record as it is sent (JSON), when configured.
    std::optional<std::vector<std::uint8_t>> credentials_json() const;

private:
    Config config_;
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<Session>> sessions_;
};

// Hands released payloads on: stream 0 to the session's Stream0Out, or back downlink when `echo` is set;
// anything else is dropped. Counts stream-0 packets.
void deliver(Session& session, std::vector<DeliveredItem>& items, bool echo);

}  // namespace tavik_testbed::farend
