#pragma once
// What the far end's tasks share: the options, the relays with their certificates, ports, fault switches and
// observations, the VPN server, the management API, the registry of everything that can be stopped from
// outside its own task, and the count of running tasks that shutdown waits for. Internal to the far end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "testbed/farend/certs.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/mgmt_api.hpp"
#include "testbed/farend/vpn_server.hpp"

namespace tavik_testbed::farend {

namespace asio = boost::asio;

// Something a task owns that other threads may have to end: a listener, a connection, a UDP link, a timer.
// stop() is thread-safe; it only asks (the owner's task does the work on its own strand).
class Stoppable {
public:
    virtual ~Stoppable() = default;
    // close_frame: end a WebSocket path with a close frame first, where there is one.
    virtual void stop(bool close_frame) = 0;
    // A relay path: a close frame, then neither reads nor writes, TCP and TLS kept open (the close-hold
    // fault). False where there is no path.
    virtual bool close_and_hold() { return false; }
};

enum class Kind { DataListener, MgmtListener, BaseListener, DataConn, MgmtConn, BaseConn, Udp, Ticker };
inline constexpr std::size_t kNoRelay = static_cast<std::size_t>(-1);

class Registry {
public:
    std::uint64_t add(std::size_t relay, Kind kind, std::weak_ptr<Stoppable> target);
    void remove(std::uint64_t id);
    std::vector<std::shared_ptr<Stoppable>> select(const std::function<bool(std::size_t relay, Kind kind)>& pred) const;

    // Keeps an entry for as long as it lives.
    class Entry {
    public:
        Entry(Registry& r, std::size_t relay, Kind kind, std::weak_ptr<Stoppable> target)
            : r_(r), id_(r.add(relay, kind, std::move(target))) {}
        ~Entry() { r_.remove(id_); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        Registry& r_;
        std::uint64_t id_;
    };

private:
    struct Item {
        std::size_t relay;
        Kind kind;
        std::weak_ptr<Stoppable> target;
    };
    mutable std::mutex mu_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Item> items_;
};

// The tasks still running; shutdown waits for none to be left.
class TaskCount {
public:
    class Token {
    public:
        explicit Token(TaskCount& c) : c_(c) { c_.enter(); }
        ~Token() { c_.leave(); }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        TaskCount& c_;
    };
    void enter();
    void leave();
    bool wait_zero(std::chrono::milliseconds limit);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t n_ = 0;
};

enum class ListenerFault : int { None = 0, Refuse = 1, Stall = 2 };

struct RelayState {
    std::size_t index = 0;
    std::string id;
    ServerCert cert;
    std::vector<std::uint16_t> data_ports, mgmt_ports;  // fixed once bound; a restart binds them again
    std::unique_ptr<std::atomic<int>[]> data_faults, mgmt_faults;  // ListenerFault per listener

    ListenerFault fault(ListenerKind kind, std::size_t i) const {
        const auto& a = kind == ListenerKind::Data ? data_faults : mgmt_faults;
        return static_cast<ListenerFault>(a[i].load(std::memory_order_relaxed));
    }

    mutable std::mutex mu;
    bool listening = false;  // its listeners are open (stop_relay closes them, start_relay opens them again)
    FarEnd::DownlinkFaults downlink;
    std::atomic<bool> stop_reading{false};         // its paths leave their sockets unread
    std::deque<std::vector<std::uint8_t>> raw_up;  // the last kRawKept uplink messages

    FarEnd::DownlinkFaults downlink_faults() const {
        std::lock_guard lock(mu);
        return downlink;
    }
    void record_raw(std::span<const std::uint8_t> message);
};

inline constexpr std::size_t kRawKept = 256;

struct Shared {
    Shared(FarEndOptions o, VpnServer::Config vpn_config, MgmtApi::Config mgmt_config, asio::any_io_executor ex)
        : opts(std::move(o)), vpn(std::move(vpn_config)), mgmt(std::move(mgmt_config)), executor(std::move(ex)) {}

    const FarEndOptions opts;
    std::vector<std::unique_ptr<RelayState>> relays;
    std::optional<ServerCert> base_cert;
    std::uint16_t base_http_port = 0, base_https_port = 0;
    std::optional<tavik_base::SocketAddr> wg_peer;

    VpnServer vpn;
    MgmtApi mgmt;
    const asio::any_io_executor executor;

    Registry registry;
    TaskCount tasks;
    std::atomic<bool> stopping{false};

    mutable std::mutex obs_mu;
    std::vector<std::string> handshakes;
    std::vector<FarEnd::RecordedRequest> upgrades;
};

// ---- floods (inject.cpp) ----

// The i-th frame of a flood (none: the flood ends early).
using FrameMaker = std::function<std::optional<std::vector<std::uint8_t>>(std::size_t i)>;
// Queues `count` frames from `make` on the path, from a task that waits for room in its writer queue; ends
// early when the path ends or the far end stops. `data`: subject to the relay's downlink faults.
void start_flood(const std::shared_ptr<Shared>& sh, const std::shared_ptr<PathLink>& link, std::string what,
                 std::size_t count, FrameMaker make, bool data);

// ---- the network side (net.cpp) ----

// Binds the relay's listeners (port 0 the first time, the same ports afterwards) and starts serving them.
tavik_base::Result<void> open_relay_listeners(const std::shared_ptr<Shared>& shared, std::size_t relay);
// The base URL's plain HTTP and HTTPS listeners.
tavik_base::Result<void> open_base_listeners(const std::shared_ptr<Shared>& shared);
// The task that releases uplink packets whose reorder gap has timed out (every 50 ms).
void start_reorder_ticker(const std::shared_ptr<Shared>& shared);
// A UDP socket connected to the WireGuard peer for one session, with the task that sends its replies
// downlink. Fails when the socket cannot be made.
tavik_base::Result<std::shared_ptr<Stream0Out>> open_wg_link(const std::shared_ptr<Shared>& shared,
                                                             const std::shared_ptr<Session>& session);

}  // namespace tavik_testbed::farend
