/*
 * Carries IP packets between a TUN device and a session's datagram channels, passing them through
 * a WireGuard engine. Control runs in a fixed order: session, credentials, keys, tunnel, device,
 * pumps. Each step needs what the one before it produced, and a failure in setup returns before
 * any pump is spawned. The pumps share the engine and the device's write half, each behind an
 * async lock, and pass what the engine returns to dispatch_tunnel_result. No pump holds two of
 * these locks at once, so the order of locking cannot deadlock them.
 */
#include "cli/wg_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/encoding.hpp"
#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "cli/key_watch.hpp"
#include "cli/tun_settings.hpp"
#include "client/wg_mode_loop.hpp"

namespace tavik_cli::wg_cmd {

namespace asio = boost::asio;
namespace log = tavik_base::log;
using tavik_base::Result;
using tavik_core::types::WgCredentialsPayload;
using tavik_wireguard::WgTunnelResult;

namespace {

constexpr const char* kTarget = "tavik_cli::wg_cmd";
// One byte more than the 65535 that an IPv4 length field can express. Each pump allocates its
// buffers once at this size and reuses them on every round.
constexpr std::size_t kPumpBuffer = 65536;
constexpr std::size_t kDatagramChannelCapacity = 4096;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point since) { return tavik_base::whole_ms(Clock::now() - since); }

// Decodes one base64 key into exactly 32 bytes; the decoded bytes are wiped once copied out.
template <typename Out>
Result<void> decode_key(std::string_view text, const char* decode_context, const char* length_message, Out& out) {
    auto decoded = tavik_base::base64_decode_checked(text);
    if (!decoded) return tavik_base::unexpected(std::move(decoded).error().context(decode_context));
    // A reference, not a copy: the wipe below has to hit the buffer that was decoded into.
    std::vector<std::uint8_t>& bytes = *decoded;
    const bool right_size = bytes.size() == 32;
    // Only an exact 32 bytes is copied. With 31 or 33 bytes `out` keeps its former contents and
    // the call fails further down.
    if (right_size) std::copy(bytes.begin(), bytes.end(), out.data());
    // The wipe comes before the length error is returned, so a key of the wrong length is cleared
    // too. OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be
    // optimised away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!right_size) return tavik_base::fail("{}", length_message);
    return {};
}

// The outcome of a pump task in debug form: a normal end, or the fault that ended it.
std::string outcome_debug(const std::exception_ptr& failure) {
    // A null pointer means the pump returned normally. The test must come first, since rethrowing
    // a null exception_ptr is undefined.
    if (!failure) return "Ok(())";
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Asio reports a cancelled operation with this code, so it is told apart from a real
        // fault. The system_error handler has to stand before the std::exception one, which would
        // otherwise catch it as the base class.
        if (e.code() == asio::error::operation_aborted) return "Err(Cancelled)";
        return fmt::format("Err(Fault({:?}))", e.what());
    } catch (const std::exception& e) {
        return fmt::format("Err(Fault({:?}))", e.what());
    } catch (...) {
        return "Err(Fault(\"unknown\"))";
    }
}

// `which` is also the index into kExitLines in run_with_channels, so a new pump needs a number
// here, a line there and a slot in the channel.
struct PumpEnd {
    int which;  // 0 tun→tavik, 1 tavik→tun, 2 timers
    std::string outcome;
};

asio::awaitable<void> tun_to_session_pump(std::shared_ptr<LockedTunRead> tun_read, std::shared_ptr<LockedTunnel> tunnel,
                                          std::shared_ptr<LockedTunWrite> tun_write, tavik_base::Sender<Datagram> uplink_tx) {
    std::vector<std::uint8_t> packet(kPumpBuffer), out(kPumpBuffer);
    for (;;) {
        Result<std::size_t> n;
        {
            // The lock is held across the whole read, which may wait long for a packet. That holds
            // up nobody, as this pump is the sole user of the read half.
            auto guard = co_await tun_read->mutex.lock();
            n = co_await tun_read->half.read(packet);
        }
        if (!n) {
            TAVIK_LOG_WARN(kTarget, fmt::format("TUN read error: {}", n.error().message()));
            co_return;
        }
        // A read of zero bytes is taken as the end of the device, not as an empty packet, and ends
        // the pump.
        if (*n == 0) {
            TAVIK_LOG_WARN(kTarget, "TUN reader EOF, exiting pump");
            co_return;
        }
        WgTunnelResult r;
        {
            // The lock covers the engine call alone. Dispatching can suspend on the channel or the
            // device, and holding the engine meanwhile would stall the inbound and timer pumps.
            auto guard = co_await tunnel->mutex.lock();
            r = tunnel->tunnel.encapsulate(std::span<const std::uint8_t>(packet.data(), *n), out);
        }
        (void)co_await dispatch_tunnel_result(r, tun_write, uplink_tx);
    }
}

asio::awaitable<void> session_to_tun_pump(tavik_base::Receiver<Datagram> inbound_rx, std::shared_ptr<LockedTunnel> tunnel,
                                          std::shared_ptr<LockedTunWrite> tun_write, tavik_base::Sender<Datagram> uplink_tx) {
    std::vector<std::uint8_t> out(kPumpBuffer);
    for (;;) {
        auto datagram = co_await inbound_rx.recv();
        // An empty result means the senders are gone and the queue is drained. This is the
        // ordinary way for the runner to end.
        if (!datagram) {
            TAVIK_LOG_INFO(kTarget, "tavik→TUN pump: tavik_to_wg channel closed");
            co_return;
        }
        WgTunnelResult r;
        {
            auto guard = co_await tunnel->mutex.lock();
            r = tunnel->tunnel.decapsulate(std::nullopt, *datagram, out);
        }
        (void)co_await dispatch_tunnel_result(r, tun_write, uplink_tx);
        // Packets the engine held back during a handshake come out one per empty decapsulation.
        for (;;) {
            {
                // The lock is taken afresh for each round, so the other pumps can reach the engine
                // between two held packets. With two packets waiting, two rounds dispatch them and
                // the third gets Done.
                auto guard = co_await tunnel->mutex.lock();
                r = tunnel->tunnel.decapsulate(std::nullopt, {}, out);
            }
            if (r.kind == WgTunnelResult::Kind::Done) break;
            (void)co_await dispatch_tunnel_result(r, tun_write, uplink_tx);
        }
    }
}

// Drives the engine's timers once a second. The loop has no return of its own, so this pump ends
// only through an exception.
asio::awaitable<void> wg_timer_pump(std::shared_ptr<LockedTunnel> tunnel, std::shared_ptr<LockedTunWrite> tun_write,
                                    tavik_base::Sender<Datagram> uplink_tx) {
    tavik_base::Interval tick(co_await asio::this_coro::executor, std::chrono::seconds(1));
    std::vector<std::uint8_t> out(kPumpBuffer);
    KeyWatch keys;
    // Set when the watch reports Dark and read when it reports Back; until the first Dark it holds
    // just the clock's epoch.
    Clock::time_point dark_since{};
    for (;;) {
        co_await tick.tick();
        WgTunnelResult r;
        KeyWatch::Change change;
        std::optional<std::chrono::nanoseconds> pending;
        {
            // The timer update and both queries share one lock, so the watch judges a single state
            // of the engine. Otherwise a handshake completing in between could pair an old pending
            // time with a new session.
            auto guard = co_await tunnel->mutex.lock();
            r = tunnel->tunnel.update_timers(out);
            pending = tunnel->tunnel.handshake_pending_for();
            change = keys.observe(tunnel->tunnel.has_session(), pending);
        }
        if (change == KeyWatch::Change::Dark) {
            // The dark time counts from this warning, not from the start of the handshake. If the
            // handshake had been pending 5 s here and completes 7 s later, the log shows
            // unanswered_ms 5000 and then dark_ms 7000.
            dark_since = Clock::now();
            TAVIK_LOG_WARN(kTarget, "WireGuard handshake unanswered: no keys to send with until one completes",
                           log::field("unanswered_ms", tavik_base::whole_ms(pending.value_or(std::chrono::nanoseconds(0)))));
        } else if (change == KeyWatch::Change::Back) {
            TAVIK_LOG_INFO(kTarget, "WireGuard handshake completed: the tunnel carries data again",
                           log::field("dark_ms", ms_since(dark_since)));
        }
        (void)co_await dispatch_tunnel_result(r, tun_write, uplink_tx);
    }
}

// Runs one pump and reports its end, however it ended, on `ended`.
asio::awaitable<void> watched(int which, asio::awaitable<void> pump, tavik_base::Sender<PumpEnd> ended) {
    std::exception_ptr failure;
    try {
        // An awaitable does not start until awaited, so the pump's body first runs here, inside
        // the try block. An exception is kept and reported as an outcome, so the waiting runner
        // still learns of the end.
        co_await std::move(pump);
    } catch (...) {
        failure = std::current_exception();
    }
    (void)ended.try_send(PumpEnd{which, outcome_debug(failure)});
}

}  // namespace

std::string creds_wait_debug(CredsWait wait) {
    using Ns = std::chrono::nanoseconds;
    // Nanoseconds in 64 bits reach 9223372036 whole seconds. A longer wait would overflow in the
    // conversion, so 9223372037 is printed directly as "9223372037s".
    const auto max_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Ns::max()).count());
    if (wait.count() <= max_secs) return tavik_base::duration_debug(std::chrono::duration_cast<Ns>(std::chrono::seconds(wait.count())));
    return fmt::format("{}s", wait.count());
}

asio::awaitable<Result<WgCredentialsPayload>> wait_for_credentials(tavik_base::Receiver<WgCredentialsPayload> creds_rx,
                                                                   CredsWait wait) {
    auto closed = [] {
        return tavik_base::Error("WG credentials channel closed before any payload arrived").context("WG credentials handshake");
    };
    auto timed_out = [wait] {
        return tavik_base::Error::format("timed out after {} waiting for WG credentials from server", creds_wait_debug(wait))
            .context("WG credentials handshake");
    };
    // Looked at before any deadline: a payload already queued counts even with a zero wait.
    if (auto first = creds_rx.try_recv()) co_return std::move(*first);
    else if (first.error() == tavik_base::TryRecvError::Closed) co_return tavik_base::unexpected(closed());
    // The queue was found empty but open, so a zero wait has already run out and no timer is
    // started.
    if (wait.count() == 0) co_return tavik_base::unexpected(timed_out());

    // A deadline the clock cannot represent is no deadline.
    const auto now = Clock::now();
    // Whole seconds left before the clock's maximum. With nanosecond ticks and a clock at 1000 s,
    // that is 9223371036. The comparison is made unsigned, before the wait is turned into signed
    // seconds, where the largest values would go negative.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (wait.count() >= static_cast<std::uint64_t>(room)) {
        auto got = co_await creds_rx.recv();
        if (!got) co_return tavik_base::unexpected(closed());
        co_return std::move(*got);
    }
    // The receiver moves into the timed wait and is destroyed (closing the channel) when the wait ends.
    auto got = co_await tavik_base::with_timeout(
        std::chrono::seconds(wait.count()),
        [](tavik_base::Receiver<WgCredentialsPayload> rx) -> asio::awaitable<std::optional<WgCredentialsPayload>> {
            co_return co_await rx.recv();
        }(std::move(creds_rx)));
    // Two layers of optional: the outer one is empty when the time ran out, the inner one when the
    // channel closed without a payload. The outer must be tested before it is dereferenced.
    if (!got) co_return tavik_base::unexpected(timed_out());
    if (!*got) co_return tavik_base::unexpected(closed());
    co_return std::move(**got);
}

Result<DecodedKeys> decode_credential_keys(const WgCredentialsPayload& creds) {
    DecodedKeys keys;
    TAVIK_TRY(decode_key(creds.server_pub, "decode wg server_pub from credentials", "server_pub must be 32 bytes after base64",
                              keys.server_public));
    TAVIK_TRY(decode_key(creds.client_priv.expose(), "decode wg client_priv from credentials",
                              "client_priv must be 32 bytes after base64", keys.client_private));
    return keys;
}

// The parameters are references held by a coroutine, so the caller must keep all three alive until
// it completes. The pumps do so by awaiting it at once on their own locals.
asio::awaitable<Result<void>> dispatch_tunnel_result(const WgTunnelResult& result, const std::shared_ptr<LockedTunWrite>& tun_write,
                                                     tavik_base::Sender<Datagram>& uplink_tx) {
    using Kind = WgTunnelResult::Kind;
    switch (result.kind) {
        case Kind::Done:
            co_return Result<void>{};
        case Kind::Err:
            co_return tavik_base::fail("WireGuard engine error: {}", tavik_wireguard::to_string(result.error));
        case Kind::WriteToNetwork:
            // A closed channel (the I/O loop is gone) drops the datagram; that is not the engine's failure.
            co_await uplink_tx.send(Datagram(result.data.begin(), result.data.end()));
            co_return Result<void>{};
        case Kind::WriteToTunnelV4:
        case Kind::WriteToTunnelV6: {
            const char* context = result.kind == Kind::WriteToTunnelV4 ? "tun write v4" : "tun write v6";
            // Held until the whole packet is written, because all three pumps write through this
            // half and their packets must not mix.
            auto guard = co_await tun_write->mutex.lock();
            std::span<const std::uint8_t> rest = result.data;
            while (!rest.empty()) {
                auto n = co_await tun_write->half.write(rest);
                if (!n) co_return tavik_base::unexpected(std::move(n).error().context(context));
                // Without this check a device that accepts nothing would keep the loop spinning
                // forever.
                if (*n == 0) co_return tavik_base::unexpected(tavik_base::Error("failed to write whole buffer").context(context));
                // The min keeps the offset within the span, since subspan past the end is
                // undefined.
                rest = rest.subspan(std::min(*n, rest.size()));
            }
            co_return Result<void>{};
        }
    }
    // Reached only for a kind that no case names; flowing off the end of this coroutine without a
    // co_return would be undefined.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_with_channels(asio::any_io_executor pool, tavik_client::wg_mode::WgClientChannels channels,
                                                Clock::time_point run_start, std::string tun_name, CredsWait creds_wait) {
    TAVIK_LOG_INFO(kTarget, "WG-mode: tavik session up — waiting for server credentials", log::field("phase_ms", ms_since(run_start)));

    // Each phase has its own start, while total_ms counts from run_start. A session up after 300
    // ms and credentials 200 ms later log phase_ms 200 and total_ms 500.
    const auto wait_start = Clock::now();
    // Only the first payload is used: the receiver is given away here, so later credentials are
    // not picked up.
    auto creds = co_await wait_for_credentials(std::move(channels.creds_rx), creds_wait);
    if (!creds) co_return tavik_base::unexpected(std::move(creds).error());
    TAVIK_LOG_INFO(kTarget, "WG-mode: server-minted credentials received", log::field("phase_ms", ms_since(wait_start)),
                   log::field("total_ms", ms_since(run_start)), log::field("client_ip", creds->client_ip.to_string()),
                   log::field("mtu", creds->mtu));

    auto keys = decode_credential_keys(*creds);
    if (!keys) co_return tavik_base::unexpected(std::move(keys).error());

    const auto build_start = Clock::now();
    auto built = tavik_client::wg_mode::build_wg_tunnel(keys->client_private, keys->server_public, 1, std::uint16_t{25});
    // Wiped before the result is looked at, so the decoded key is cleared whether or not the build
    // succeeded.
    keys->client_private.wipe();
    if (!built) co_return tavik_base::fail("WireGuard tunnel build failed: {}", built.error().message());
    auto tunnel = std::make_shared<LockedTunnel>(std::move(built).value());

    auto device = tavik_tun::TunDevice::create(pool, tun_settings(tun_name, creds->client_ip, creds->mtu));
    if (!device) co_return tavik_base::unexpected(std::move(device).error().context("tun creation (need admin / CAP_NET_ADMIN)"));
    auto name = device->name();
    // The device is asked because an empty requested name lets the system choose one. A failed
    // lookup is not fatal, as the name is only logged.
    const std::string shown_name = name ? *name : tun_name;
    TAVIK_LOG_INFO(kTarget, "WG-mode: TUN device up", log::field("name", shown_name), log::field("ip", creds->client_ip.to_string()),
                   log::field("mtu", creds->mtu), log::field("phase_ms", ms_since(build_start)), log::field("total_ms", ms_since(run_start)));

    // Splitting gives reads and writes separate locks; with a single one, a read waiting for
    // traffic would block every write to the device.
    auto halves = std::move(*device).split();
    if (!halves) co_return tavik_base::unexpected(std::move(halves).error().context("tun creation (need admin / CAP_NET_ADMIN)"));
    auto tun_read = std::make_shared<LockedTunRead>(std::move(halves->first));
    auto tun_write = std::make_shared<LockedTunWrite>(std::move(halves->second));

    // One slot per pump, and each pump reports once, so try_send in `watched` never finds the
    // channel full.
    auto [ended_tx, ended_rx] = tavik_base::channel<PumpEnd>(3);
    // The shared pointers are copied into each pump, which therefore co-owns the engine and device
    // halves and can outlive this function.
    tavik_base::spawn(pool, watched(0, tun_to_session_pump(tun_read, tunnel, tun_write, channels.uplink_tx), ended_tx));
    tavik_base::spawn(pool, watched(1, session_to_tun_pump(std::move(channels.inbound_rx), tunnel, tun_write, channels.uplink_tx), ended_tx));
    tavik_base::spawn(pool, watched(2, wg_timer_pump(tunnel, tun_write, channels.uplink_tx), ended_tx));

    // The pumps are detached: the first to end decides, the others run on until the process ends.
    auto end = co_await ended_rx.recv();
    // Ordered by PumpEnd::which. The line is picked at run time, so fmt cannot check it while
    // compiling; each entry must keep exactly one placeholder.
    static constexpr const char* kExitLines[] = {"tun→tavik pump exited: {}", "tavik→tun pump exited: {}", "timers pump exited: {}"};
    if (end) TAVIK_LOG_INFO(kTarget, fmt::format(fmt::runtime(kExitLines[end->which]), end->outcome));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run(tavik_client::connection::ClientConfig config,
                                  std::vector<tavik_client::relay_discovery::RelayInfo> relays, std::string tun_name,
                                  CredsWait creds_wait) {
    // Taken before the handshake, so every total_ms includes the time spent bringing the session
    // up.
    const auto run_start = Clock::now();
    TAVIK_LOG_INFO(kTarget, "WG-mode: bringing up tavik session...");
    auto channels = co_await tavik_client::wg_mode::run_wg_client(std::move(config), std::move(relays), kDatagramChannelCapacity);
    if (!channels) co_return tavik_base::unexpected(std::move(channels).error().context("tavik handshake"));
    // The pumps are spawned on the executor this coroutine runs on.
    co_return co_await run_with_channels(co_await asio::this_coro::executor, std::move(channels).value(), run_start,
                                         std::move(tun_name), creds_wait);
}

}  // namespace tavik_cli::wg_cmd
