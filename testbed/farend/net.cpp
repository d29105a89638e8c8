// The far end's sockets: relay listeners and their connections (TLS, the WebSocket upgrade, the path
// handshake, then frames both ways), management and base-URL listeners (one HTTP exchange per connection),
// the UDP links to the WireGuard peer and the reorder ticker. The one translation unit with Asio's sockets
// and TLS streams.
//
// Every connection is one task on a strand of its own. A relay path runs its reader and its writer inside
// that task (`reader || writer`): the reader parses frames and hands uplink packets to the VPN server, the
// writer is the only one that writes to the TLS stream (downlink frames in batches, pongs, close frames),
// so no write ever interleaves with another. Other threads reach a connection only through stop(), which
// posts to the strand or queues a close for the writer.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/select.hpp"
#include "testbed/farend/state.hpp"
#include "testbed/farend/ws_codec.hpp"
#include "transport/progress.hpp"
#include "transport/record_socket.hpp"
#include "transport/send_budget.hpp"

namespace tavik_testbed::farend {

namespace asio = boost::asio;
namespace log = tavik_base::log;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// Each write ends a record of its own in the socket, so that its limit on unsent bytes holds (as the
// client's relay connections do; transport/record_socket.hpp).
using TlsStream = asio::ssl::stream<tavik_transport::detail::RecordSocket>;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "tavik_testbed::farend";
constexpr auto kPhaseLimit = std::chrono::seconds(10);       // TLS handshake, request head, path handshake
constexpr auto kCloseLimit = std::chrono::seconds(2);        // the peer's answer to our close, TLS shutdown
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kBatch = 64;               // frames per write
constexpr std::size_t kBatchBytes = 256 * 1024;  // and bytes: injected frames can be megabytes
constexpr auto kHoldPoll =
    std::chrono::milliseconds(200);  // how often a held connection looks at its TCP state
constexpr auto kPausePoll =
    std::chrono::milliseconds(50);  // how often a reader that stopped reading looks again
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string short_id(const SessionId& id) { return tavik_base::hex_encode(std::span(id).first(4)); }

// Starts `task` on the given strand, where others reach what it owns (tavik_base::spawn makes a fresh one).
// An escaping exception is a bug; the worker reports it.
void spawn_on(const asio::any_io_executor& strand, asio::awaitable<void> task) {
    asio::co_spawn(strand, std::move(task), asio::detached);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(tuple);
}

// Sleeps in short steps so that a stopping far end is not kept waiting by a long fault delay.
asio::awaitable<void> sleep_unless_stopping(const Shared& sh, std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!sh.stopping) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        co_await sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

// ---- connections ----

template <typename Stream>
class Conn final : public Stoppable, public std::enable_shared_from_this<Conn<Stream>> {
public:
    Conn(asio::any_io_executor strand_ex, Stream s) : strand(std::move(strand_ex)), stream(std::move(s)), idle(strand) {}

    void stop(bool close_frame) override {
        if (close_frame) {
            std::lock_guard lock(mu_);
            if (close_hook_ && close_hook_(false)) return;
        }
        asio::post(strand, [self = this->shared_from_this()] { self->abort(); });
    }

    bool close_and_hold() override {
        std::lock_guard lock(mu_);
        return close_hook_ && close_hook_(true);
    }

    // On the strand: drops the connection; pending operations end with an error.
    void abort() {
        aborted = true;
        error_code ec;
        stream.lowest_layer().close(ec);
        idle.cancel();
    }

    // How stop(true) (hold: false) and close_and_hold() (hold: true) reach a path's writer; false from the
    // hook makes stop(true) fall back to dropping the connection.
    void set_close_hook(std::function<bool(bool hold)> hook) {
        std::lock_guard lock(mu_);
        close_hook_ = std::move(hook);
    }

    // Waits `d` unless the connection is dropped meanwhile.
    asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
        idle.expires_after(d);
        co_await idle.async_wait(tuple);
    }

    const asio::any_io_executor strand;
    Stream stream;
    asio::steady_timer idle;
    bool aborted = false;
    bool close_sent = false;
    bool held = false;  // a close frame went out for the close-hold fault: no more reads or writes

  private:
    std::mutex mu_;
    std::function<bool(bool hold)> close_hook_;
};

// Drops the connection if a phase does not finish in time. The timer runs on the connection's own strand
// and only closes the socket, which ends whatever operation is pending on it; with_timeout would run the
// phase as a task of its own, on another strand, beside the connection's task that owns the socket.
class Deadline {
public:
    template <typename C>
    Deadline(const std::shared_ptr<C>& conn, std::chrono::steady_clock::duration d) : timer_(conn->strand) {
        timer_.expires_after(d);
        // A wake already queued when the phase ends must not drop the connection: it checks `armed_`,
        // which only ever changes on the same strand.
        timer_.async_wait([w = std::weak_ptr<C>(conn), armed = armed_](error_code ec) {
            if (ec || !*armed) return;
            if (auto c = w.lock()) c->abort();
        });
    }
    ~Deadline() {
        *armed_ = false;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
    asio::steady_timer timer_;
};

// An accepted connection turned away at once, with a reset rather than an orderly close.
void refuse_socket(tcp::socket& s) {
    error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

// Accepts TCP and never answers: reads and discards until the peer goes or the connection is dropped.
asio::awaitable<void> stall(tcp::socket& s) {
    std::array<char, 1024> sink;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), tuple);
        if (ec) co_return;
    }
}

struct ReadRequest {
    std::optional<http::Request> request;     // none: the connection ended or an error answer is due
    std::optional<http::ParseError> error;    // a request that cannot be read
    std::string leftover;                     // bytes after the request
};

template <typename Stream>
asio::awaitable<ReadRequest> read_request(Stream& s) {
    ReadRequest out;
    std::string buf;
    for (;;) {
        auto parsed = http::parse_request(buf);
        if (!parsed) {
            out.error = parsed.error();
            co_return out;
        }
        if (*parsed) {
            out.leftover = buf.substr((*parsed)->consumed);
            out.request = std::move((*parsed)->request);
            co_return out;
        }
        const std::size_t old = buf.size();
        buf.resize(old + 4096);
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + old, 4096), tuple);
        buf.resize(old + n);
        if (ec) co_return out;
    }
}

template <typename Stream>
asio::awaitable<bool> write_all(Stream& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), tuple);
    co_return !ec;
}

// Ends TLS politely (close alert, the peer's answer awaited at most kCloseLimit), then closes TCP.
template <typename C>
asio::awaitable<void> finish_tls(const std::shared_ptr<C>& conn, bool close_alert) {
    if (close_alert && !conn->aborted) {
        Deadline limit(conn, kCloseLimit);
        co_await conn->stream.async_shutdown(tuple);
    }
    error_code ec;
    conn->stream.lowest_layer().close(ec);
}

std::shared_ptr<Conn<TlsStream>> make_tls_conn(const asio::any_io_executor& strand, tcp::socket socket,
                                               const ServerCert& cert) {
    SSL* ssl = SSL_new(cert.ctx.get());
    if (ssl == nullptr) return nullptr;
    // Little waits unsent beneath a path's queue (transport/send_budget.hpp); the path's stall watch moves
    // the limit with the link's rate.
    (void)tavik_transport::set_unsent_limit(socket.native_handle(), tavik_transport::BeneathBudget{}.bytes());
    auto conn = std::make_shared<Conn<TlsStream>>(strand, TlsStream(std::move(socket), ssl));
    // A relay connection streams constantly: keep the library's buffers instead of freeing them when empty.
    SSL_clear_mode(conn->stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return conn;
}

// ---- a relay path ----

struct Ctl {
    enum class Kind { Pong, CloseReply, ProtocolClose, CloseFrame, CloseHold, FlushHeld } kind;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint16_t> code;
    std::uint64_t generation = 0;
};

using TlsConn = Conn<TlsStream>;

// Waits `d` on a timer of the task's own; false when the wait was cancelled (the task is ending).
asio::awaitable<bool> nap(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    auto [ec] = co_await t.async_wait(tuple);
    co_return !ec;
}

// The next event from the client; none when the connection ends. While `paused` is set nothing is taken:
// the socket is not read (what the client sends piles up in the kernel until its window closes), and what
// a read already under way brought in waits unprocessed.
asio::awaitable<std::optional<ws::Event>> next_event(TlsConn& conn, ws::FrameReader& reader,
                                                     const std::atomic<bool>* paused = nullptr) {
    for (;;) {
        while (paused != nullptr && paused->load(std::memory_order_relaxed)) {
            if (!co_await nap(kPausePoll) || conn.aborted) co_return std::nullopt;
        }
        if (auto e = reader.next()) co_return e;
        auto room = reader.prepare(kReadSize);
        auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(room.data(), room.size()), tuple);
        if (ec) co_return std::nullopt;
        reader.commit(n);
    }
}

asio::awaitable<void> park() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(tuple);
}

// Answers control frames through the writer; false once the reader should stop reading.
bool on_control(TlsConn& conn, const ws::Event& e, tavik_base::Sender<Ctl>& ctl) {
    switch (e.kind) {
        case ws::Event::Kind::Ping:
            (void)ctl.try_send(Ctl{Ctl::Kind::Pong, {e.data.begin(), e.data.end()}, std::nullopt});
            return true;
        case ws::Event::Kind::Close: {
            if (conn.close_sent) return false;
            std::optional<std::uint16_t> code;
            if (e.close_code != 0) code = e.close_code;
            (void)ctl.try_send(Ctl{Ctl::Kind::CloseReply, {}, code});
            return true;
        }
        case ws::Event::Kind::ProtocolError:
            (void)ctl.try_send(Ctl{Ctl::Kind::ProtocolClose, {}, e.close_code});
            return false;
        default:
            return true;
    }
}

asio::awaitable<void> read_path(std::shared_ptr<Shared> sh, std::shared_ptr<TlsConn> conn, ws::FrameReader& reader,
                                RelayState& relay, std::shared_ptr<Session> session, std::shared_ptr<PathLink> link,
                                tavik_base::Sender<Ctl> ctl) {
    std::vector<DeliveredItem> items;
    for (;;) {
        auto e = co_await next_event(*conn, reader, &relay.stop_reading);
        if (!e) co_return;
        if (e->kind != ws::Event::Kind::Message) {
            if (e->kind == ws::Event::Kind::Close && conn->close_sent) co_return;
            if (!on_control(*conn, *e, ctl)) co_await park();  // the writer answers, then ends the task
            continue;
        }
        if (e->opcode != ws::Opcode::Binary) continue;
        link->frames_up.fetch_add(1, std::memory_order_relaxed);
        link->bytes_up.fetch_add(e->data.size(), std::memory_order_relaxed);
        relay.record_raw(e->data);
        auto frame = parse_frame(e->data);
        if (!frame) continue;  // 20 bytes or fewer: not a frame
        if (frame->session_id != session->id) {
            session->undecodable_up.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        items.clear();
        session->uplink(*frame, items);
        deliver(*session, items, sh->opts.echo_stream0);
    }
}

struct Held {
    std::vector<std::uint8_t> bytes;
    std::uint64_t generation = 0;
};

asio::awaitable<void> delayed_push(std::shared_ptr<Shared> sh, std::weak_ptr<PathLink> link,
                                   std::vector<std::uint8_t> bytes, std::chrono::milliseconds delay) {
    TaskCount::Token token(sh->tasks);
    co_await sleep_unless_stopping(*sh, delay);
    if (sh->stopping) co_return;
    if (auto l = link.lock()) l->push(OutFrame{std::move(bytes), false});
}

asio::awaitable<void> delayed_flush(std::shared_ptr<Shared> sh, tavik_base::Sender<Ctl> ctl, std::uint64_t generation,
                                    std::chrono::milliseconds delay) {
    TaskCount::Token token(sh->tasks);
    co_await sleep_unless_stopping(*sh, delay);
    if (!sh->stopping) (void)ctl.try_send(Ctl{Ctl::Kind::FlushHeld, {}, std::nullopt, generation});
}

// A path whose socket does not drain is dead, whatever TCP still says, and goes down so that the session's
// downlink takes its other paths. Not draining means no progress for the stall limit while data waits (a
// write under way, or data in the socket unacknowledged or unsent): the socket takes none of the write's
// bytes and the client acknowledges nothing (tavik_transport::ProgressWatch and the kernel's count of
// acknowledged data, the client's own rule). That
// covers a client that stops reading and a black-holed link alike, while a write that is merely slow, on a
// slow link, goes on for as long as it needs. One timer per path, armed once per tick while data waits (not
// once per write), reads the progress on the connection's strand.
class StallWatch {
  public:
    StallWatch(const std::shared_ptr<TlsConn>& conn, const RelayState& relay, const PathLink& link)
        : s_(std::make_shared<State>(conn, relay.id, link.path_id)) {}
    ~StallWatch() {
        s_->done = true;
        s_->timer.cancel();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // What a batch may hold: about 50 ms of what the link has been taking (transport/send_budget.hpp).
    std::size_t budget() const { return s_->budget.bytes(); }

    asio::awaitable<bool> write(TlsConn& conn, std::span<const std::uint8_t> bytes) {
        const auto now = std::chrono::steady_clock::now();
        s_->watch.waiting_from(now);
        s_->writing = true;
        if (!s_->armed) arm(s_, now + s_->watch.tick());
        const bool written =
            co_await write_all(conn.stream, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        s_->writing = false;
        co_return written;
    }

  private:
    struct State {
        State(const std::shared_ptr<TlsConn>& c, std::string r, std::uint8_t p)
            : conn(c), timer(c->strand), relay(std::move(r)), path(p) {}
        std::weak_ptr<TlsConn> conn;
        asio::steady_timer timer;
        const std::string relay;
        const std::uint8_t path;
        tavik_transport::ProgressWatch watch{kPathStallLimit};
        tavik_transport::Progress last;  // the socket's progress at the last look (kept once it is closed)
        tavik_transport::BeneathBudget budget;  // the socket's limit on unsent bytes, and a batch's
        bool writing = false;
        bool armed = false;
        bool done = false;
    };

    // The timer runs on the connection's strand, as the writes do and as the socket is closed.
    static void arm(const std::shared_ptr<State>& s, std::chrono::steady_clock::time_point at) {
        s->armed = true;
        s->timer.expires_at(at);
        s->timer.async_wait([s](error_code ec) {
            s->armed = false;
            if (ec || s->done) return;
            auto c = s->conn.lock();
            if (!c) return;
            auto& socket = c->stream.lowest_layer();
            if (auto tcp = socket.is_open() ? tavik_transport::tcp_progress(socket.native_handle()) : std::nullopt) {
                s->last = *tcp;
                if (s->budget.update(tcp->rate, tcp->count))
                    (void)tavik_transport::set_unsent_limit(socket.native_handle(), s->budget.bytes());
            }
            const auto now = std::chrono::steady_clock::now();
            if (!s->watch.stalled(now, s->last.count, s->writing || s->last.waiting)) {
                if (s->watch.waiting()) arm(s, now + s->watch.tick());
                return;
            }
            TAVIK_LOG_INFO(kTarget, "path stalled: the client took nothing within the limit",
                           log::field("relay", s->relay), log::field("path", s->path),
                           log::field("limit_ms", std::chrono::milliseconds(kPathStallLimit).count()));
            c->abort();
        });
    }

    std::shared_ptr<State> s_;
};

void append_counted(std::vector<std::uint8_t>& wire, PathLink& link, std::span<const std::uint8_t> frame) {
    ws::append_frame(wire, ws::Opcode::Binary, frame);
    link.frames_down.fetch_add(1, std::memory_order_relaxed);
    link.bytes_down.fetch_add(frame.size(), std::memory_order_relaxed);
}

asio::awaitable<void> write_path(std::shared_ptr<Shared> sh, std::shared_ptr<TlsConn> conn, RelayState& relay,
                                 std::shared_ptr<PathLink> link, tavik_base::Receiver<OutFrame>& out,
                                 tavik_base::Receiver<Ctl>& ctl_rx, tavik_base::Sender<Ctl> ctl_tx) {
    StallWatch watch(conn, relay, *link);
    std::vector<std::uint8_t> wire;
    std::vector<OutFrame> batch;
    std::optional<Held> held;  // a frame the reorder fault holds back
    std::uint64_t generation = 0;
    for (;;) {
        auto ready = co_await tavik_base::select(ctl_rx, out);
        wire.clear();
        if (ready.index() == 0) {
            auto& c = std::get<0>(ready);
            if (!c) co_return;
            bool end = false, hold = false;
            switch (c->kind) {
                case Ctl::Kind::Pong:
                    ws::append_frame(wire, ws::Opcode::Pong, c->payload);
                    break;
                case Ctl::Kind::CloseReply:
                case Ctl::Kind::ProtocolClose:
                    wire = ws::close_frame(c->code);
                    end = true;
                    break;
                case Ctl::Kind::CloseFrame:
                case Ctl::Kind::CloseHold:
                    if (conn->close_sent) continue;
                    wire = ws::close_frame(ws::kCloseNormal);
                    conn->close_sent = true;
                    hold = c->kind == Ctl::Kind::CloseHold;
                    break;
                case Ctl::Kind::FlushHeld:
                    if (!held || held->generation != c->generation) continue;
                    append_counted(wire, *link, held->bytes);
                    held.reset();
                    break;
            }
            if (!co_await watch.write(*conn, wire)) co_return;
            if (end) co_return;
            if (hold) {
                conn->held = true;  // the path's task holds the connection from here on
                co_return;
            }
            if (c->kind == Ctl::Kind::CloseFrame) {
                // The reader ends this when the peer answers; without an answer the connection is dropped.
                co_await conn->pause(kCloseLimit);
                co_return;
            }
            continue;
        }

        auto& first = std::get<1>(ready);
        if (!first) co_return;
        batch.clear();
        // Downlink that waited past the bound goes no further (a sound server's queue holds about a second,
        // whatever the link); the newer frames behind it do.
        const auto now = std::chrono::steady_clock::now();
        std::size_t batch_bytes = 0;
        const std::size_t budget = std::min(kBatchBytes, watch.budget());
        auto take = [&](OutFrame f) {
            if (f.data && f.queued && now - *f.queued > tavik_transport::kMaxQueueDelay) {
                link->stale_dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            batch_bytes += f.bytes.size();
            batch.push_back(std::move(f));
        };
        take(std::move(*first));
        while (batch.size() < kBatch && batch_bytes < budget) {
            auto more = out.try_recv();
            if (!more) break;
            take(std::move(*more));
        }
        const auto faults = relay.downlink_faults();
        const bool faulty = faults.drop > 0 || faults.delay > 0 || faults.reorder > 0 || faults.duplicate > 0;
        for (auto& f : batch) {
            if (!f.data || !faulty) {
                append_counted(wire, *link, f.bytes);
            } else if (tavik_base::random::next_unit() < faults.drop) {
                continue;
            } else if (tavik_base::random::next_unit() < faults.delay) {
                tavik_base::spawn(sh->executor, delayed_push(sh, link, std::move(f.bytes), faults.delay_by));
                continue;
            } else if (!held && tavik_base::random::next_unit() < faults.reorder) {
                held = Held{std::move(f.bytes), ++generation};
                tavik_base::spawn(sh->executor, delayed_flush(sh, ctl_tx, generation, faults.delay_by));
                continue;
            } else {
                append_counted(wire, *link, f.bytes);
                if (tavik_base::random::next_unit() < faults.duplicate) append_counted(wire, *link, f.bytes);
            }
            if (held && f.data) {
                append_counted(wire, *link, held->bytes);
                held.reset();
            }
        }
        if (wire.empty()) continue;
        if (!co_await watch.write(*conn, wire)) co_return;
        if (wire.capacity() > (std::size_t{4} << 20)) std::vector<std::uint8_t>().swap(wire);
    }
}

void record_upgrade(Shared& sh, const http::Request& req, const std::string& listener) {
    std::lock_guard lock(sh.obs_mu);
    if (sh.upgrades.size() >= 4096) sh.upgrades.erase(sh.upgrades.begin(), sh.upgrades.begin() + 2048);
    sh.upgrades.push_back(FarEnd::RecordedRequest{req.method, req.target, req.headers, req.body, listener});
}

void record_handshake(Shared& sh, std::span<const std::uint8_t> text) {
    std::lock_guard lock(sh.obs_mu);
    if (sh.handshakes.size() >= 4096) sh.handshakes.erase(sh.handshakes.begin(), sh.handshakes.begin() + 2048);
    sh.handshakes.emplace_back(text.begin(), text.end());
}

constexpr std::uint16_t kClosePolicy = 1008;

// A connection that sent its close frame for the close-hold fault: neither read nor written again, TCP and
// TLS kept open until the client closes TCP (the connection leaves ESTABLISHED) or the far end drops it.
asio::awaitable<void> hold_open(TlsConn& conn) {
    const int fd = conn.stream.lowest_layer().native_handle();
    while (!conn.aborted) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED)
            co_return;
        co_await conn.pause(kHoldPoll);
    }
}

asio::awaitable<void> write_close(TlsConn& conn, std::uint16_t code) {
    const auto frame = ws::close_frame(code);
    conn.close_sent = true;
    co_await write_all(conn.stream, {reinterpret_cast<const char*>(frame.data()), frame.size()});
}

struct ListenerSpec {
    std::size_t relay = kNoRelay;
    Kind kind = Kind::DataListener;
    ListenerKind listener_kind = ListenerKind::Data;
    std::size_t index = 0;
    std::string name;
    bool tls = true;
    MgmtListener mgmt = MgmtListener::RelayMgmt;
};

// The rest of a relay connection once TLS is up: the upgrade, the path handshake, then the path.
asio::awaitable<void> serve_path(std::shared_ptr<Shared> sh, std::shared_ptr<TlsConn> conn, const ListenerSpec& spec) {
    RelayState& relay = *sh->relays[spec.relay];
    ws::FrameReader reader;
    auto [ctl_tx, ctl_rx] = tavik_base::channel<Ctl>(64);
    std::vector<std::uint8_t> first;
    {
        Deadline limit(conn, kPhaseLimit);
        auto got = co_await read_request(conn->stream);
        if (!got.request) {
            if (got.error) {
                http::Response r;
                r.status = got.error->status;
                r.content_type = "text/plain";
                r.body = got.error->text;
                co_await write_all(conn->stream, http::serialize(r));
            }
            co_return;
        }
        record_upgrade(*sh, *got.request, spec.name);
        auto answer = ws::answer_upgrade(*got.request, "/tavik-relay/");
        if (!co_await write_all(conn->stream, answer.bytes) || !answer.accepted) {
            TAVIK_LOG_DEBUG(kTarget, "upgrade refused", log::field("listener", spec.name),
                            log::field("target", got.request->target));
            co_return;
        }
        if (!got.leftover.empty()) {
            auto room = reader.prepare(got.leftover.size());
            std::copy(got.leftover.begin(), got.leftover.end(), room.begin());
            reader.commit(got.leftover.size());
        }
        for (;;) {
            auto e = co_await next_event(*conn, reader);
            if (!e) co_return;
            if (e->kind == ws::Event::Kind::Message) {
                first.assign(e->data.begin(), e->data.end());
                break;
            }
            if (!on_control(*conn, *e, ctl_tx)) co_return;
        }
    }

    record_handshake(*sh, first);
    auto hs = accept_handshake(first, sh->vpn.keys());
    if (!hs) {
        TAVIK_LOG_WARN(kTarget, "handshake refused", log::field("relay", relay.id), log::field("reason", hs.error()));
        co_await write_close(*conn, kClosePolicy);
        co_return;
    }
    TAVIK_LOG_INFO(kTarget, "handshake", log::field("relay", relay.id), log::field("path", hs->path_id),
                   log::field("session", short_id(hs->session_id)), log::debug_field("region", hs->desired_region));
    auto [out_tx, out_rx] = tavik_base::channel<OutFrame>(kPathQueue, kPathQueueBytes);
    auto link = std::make_shared<PathLink>(spec.relay, hs->path_id, hs->obfuscator, std::move(out_tx));
    auto attached = sh->vpn.attach(*hs, link, [&](Session& s) {
        if (!sh->wg_peer) return;
        auto out = open_wg_link(sh, s.shared_from_this());
        if (out) {
            s.set_stream0_out(std::move(out).value());
        } else {
            TAVIK_LOG_WARN(kTarget, "no UDP link to the WireGuard peer", log::field("error", out.error()));
        }
    });
    if (!attached) {
        TAVIK_LOG_WARN(kTarget, "handshake refused", log::field("relay", relay.id),
                       log::field("reason", attached.error()));
        co_await write_close(*conn, kClosePolicy);
        co_return;
    }
    auto session = attached->session;
    TAVIK_LOG_INFO(kTarget, "path up", log::field("relay", relay.id), log::field("path", hs->path_id),
                   log::field("session", short_id(session->id)), log::field("listener", spec.name));
    conn->set_close_hook([tx = ctl_tx](bool hold) mutable {
        return bool(tx.try_send(Ctl{hold ? Ctl::Kind::CloseHold : Ctl::Kind::CloseFrame, {}, std::nullopt}));
    });

    co_await (read_path(sh, conn, reader, relay, session, link, ctl_tx) ||
              write_path(sh, conn, relay, link, out_rx, ctl_rx, ctl_tx));

    link->live = false;
    session->detach(*link);
    if (conn->held) {
        conn->set_close_hook({});  // close-all now drops it
        link->held = true;
        TAVIK_LOG_INFO(kTarget, "path held open after its close frame", log::field("relay", relay.id),
                       log::field("path", link->path_id), log::field("session", short_id(session->id)));
        co_await hold_open(*conn);
        link->held = false;
    }
    TAVIK_LOG_INFO(kTarget, "path down", log::field("relay", relay.id), log::field("path", link->path_id),
                   log::field("session", short_id(session->id)),
                   log::field("frames_up", link->frames_up.load()), log::field("frames_down", link->frames_down.load()));
}

template <typename C>
asio::awaitable<void> serve_http(std::shared_ptr<Shared> sh, std::shared_ptr<C> conn, const ListenerSpec& spec) {
    MgmtApi::Answer answer;
    {
        Deadline limit(conn, kPhaseLimit);
        auto got = co_await read_request(conn->stream);
        if (got.error) {
            answer = sh->mgmt.refuse(*got.error);
        } else if (got.request) {
            answer = sh->mgmt.handle(*got.request, spec.mgmt, spec.name);
        } else {
            co_return;
        }
    }
    if (answer.delay.count() > 0) co_await conn->pause(answer.delay);
    if (conn->aborted) co_return;
    {
        Deadline limit(conn, kPhaseLimit);
        if (!co_await write_all(conn->stream, http::serialize(answer.response, answer.shape))) co_return;
    }
    if constexpr (std::is_same_v<C, TlsConn>) {
        co_await finish_tls(conn, answer.close_alert);
    } else {
        error_code ec;
        conn->stream.shutdown(tcp::socket::shutdown_send, ec);
        conn->stream.close(ec);
    }
}

const ServerCert& cert_for(const Shared& sh, const ListenerSpec& spec) {
    return spec.relay == kNoRelay ? *sh.base_cert : sh.relays[spec.relay]->cert;
}

asio::awaitable<void> connection(std::shared_ptr<Shared> sh, ListenerSpec spec, tcp::socket socket) {
    TaskCount::Token token(sh->tasks);
    auto strand = co_await asio::this_coro::executor;
    const bool relay = spec.relay != kNoRelay;
    const ListenerFault fault = relay ? sh->relays[spec.relay]->fault(spec.listener_kind, spec.index) : ListenerFault::None;
    if (fault == ListenerFault::Refuse || sh->stopping) {
        TAVIK_LOG_DEBUG(kTarget, "connection refused", log::field("listener", spec.name));
        refuse_socket(socket);
        co_return;
    }
    const Kind kind = spec.kind == Kind::DataListener ? Kind::DataConn
                      : spec.kind == Kind::MgmtListener ? Kind::MgmtConn
                                                        : Kind::BaseConn;
    if (!spec.tls) {
        auto conn = std::make_shared<Conn<tcp::socket>>(strand, std::move(socket));
        Registry::Entry entry(sh->registry, spec.relay, kind, conn);
        co_await serve_http(sh, conn, spec);
        co_return;
    }
    auto conn = make_tls_conn(strand, std::move(socket), cert_for(*sh, spec));
    if (!conn) co_return;
    Registry::Entry entry(sh->registry, spec.relay, kind, conn);
    if (fault == ListenerFault::Stall) {
        TAVIK_LOG_DEBUG(kTarget, "connection stalled", log::field("listener", spec.name));
        co_await stall(conn->stream.next_layer().next_layer());
        co_return;
    }
    {
        Deadline limit(conn, kPhaseLimit);
        auto [ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, tuple);
        if (ec) {
            TAVIK_LOG_DEBUG(kTarget, "TLS handshake failed", log::field("listener", spec.name),
                            log::field("error", ec.message()));
            co_return;
        }
    }
    if (spec.kind == Kind::DataListener) {
        co_await serve_path(sh, conn, spec);
        co_await finish_tls(conn, !conn->held);
    } else {
        co_await serve_http(sh, conn, spec);
    }
}

// ---- listeners ----

class Listener final : public Stoppable, public std::enable_shared_from_this<Listener> {
public:
    explicit Listener(asio::any_io_executor s) : strand(std::move(s)), acceptor(strand) {}
    void stop(bool) override {
        asio::post(strand, [self = shared_from_this()] {
            error_code ec;
            self->acceptor.close(ec);
        });
    }
    const asio::any_io_executor strand;
    tcp::acceptor acceptor;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> sh, std::shared_ptr<Listener> l, ListenerSpec spec) {
    TaskCount::Token token(sh->tasks);
    Registry::Entry entry(sh->registry, spec.relay, spec.kind, l);
    if (sh->stopping) co_return;
    for (;;) {
        auto [ec, socket] = co_await l->acceptor.async_accept(sh->executor, tuple);
        if (ec) {
            if (!l->acceptor.is_open() || sh->stopping) break;
            co_await sleep_for(std::chrono::milliseconds(50));  // out of descriptors, say: try again shortly
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        tavik_base::spawn(sh->executor, connection(sh, spec, std::move(socket)));
    }
}

tavik_base::Result<std::uint16_t> listen_on(const std::shared_ptr<Shared>& sh, std::uint16_t port, ListenerSpec spec) {
    error_code ec;
    const auto address = asio::ip::make_address(sh->opts.listen_host, ec);
    if (ec) return tavik_base::fail("listen host {}: {}", sh->opts.listen_host, ec.message());
    const tcp::endpoint at(address, port);
    auto l = std::make_shared<Listener>(asio::make_strand(sh->executor));
    if (l->acceptor.open(at.protocol(), ec); ec) return tavik_base::fail("{}: open: {}", spec.name, ec.message());
    l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (l->acceptor.bind(at, ec); ec)
        return tavik_base::fail("{}: bind {}:{}: {}", spec.name, sh->opts.listen_host, port, ec.message());
    if (l->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return tavik_base::fail("{}: listen: {}", spec.name, ec.message());
    const std::uint16_t bound = l->acceptor.local_endpoint(ec).port();
    spawn_on(l->strand, accept_loop(sh, l, std::move(spec)));
    return bound;
}

// ---- UDP to the WireGuard peer ----

class WgLink final : public Stream0Out, public Stoppable, public std::enable_shared_from_this<WgLink> {
public:
    WgLink(asio::any_io_executor s, udp::socket sock) : strand(std::move(s)), socket(std::move(sock)), fd(socket.native_handle()) {}

    // Paths of the session send from their own tasks at once: straight to the descriptor, which stays open
    // for as long as this object lives. A full socket buffer drops the datagram, as UDP would.
    void send(std::span<const std::uint8_t> datagram) override {
        (void)::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    void stop(bool) override {
        asio::post(strand, [self = shared_from_this()] {
            error_code ec;
            self->socket.cancel(ec);
            self->stopped = true;
        });
    }

    const asio::any_io_executor strand;
    udp::socket socket;
    const int fd;
    bool stopped = false;
};

asio::awaitable<void> wg_receive(std::shared_ptr<Shared> sh, std::shared_ptr<WgLink> link, std::weak_ptr<Session> session) {
    TaskCount::Token token(sh->tasks);
    Registry::Entry entry(sh->registry, kNoRelay, Kind::Udp, link);
    std::vector<std::uint8_t> buf(65536);
    while (!link->stopped && !sh->stopping) {
        auto [ec, n] = co_await link->socket.async_receive(asio::buffer(buf), tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || link->stopped) break;
            continue;  // an ICMP error from the peer, say
        }
        auto s = session.lock();
        if (!s) break;
        s->send_downlink(kStreamWireGuard, std::span(buf.data(), n));
    }
}

// ---- reorder ticker ----

class Ticker final : public Stoppable, public std::enable_shared_from_this<Ticker> {
public:
    explicit Ticker(asio::any_io_executor s) : strand(std::move(s)), timer(strand) {}
    void stop(bool) override {
        asio::post(strand, [self = shared_from_this()] {
            self->stopped = true;
            self->timer.cancel();
        });
    }
    const asio::any_io_executor strand;
    asio::steady_timer timer;
    bool stopped = false;
};

asio::awaitable<void> tick(std::shared_ptr<Shared> sh, std::shared_ptr<Ticker> t) {
    TaskCount::Token token(sh->tasks);
    Registry::Entry entry(sh->registry, kNoRelay, Kind::Ticker, t);
    std::vector<DeliveredItem> items;
    while (!t->stopped && !sh->stopping) {
        t->timer.expires_after(std::chrono::milliseconds(50));
        co_await t->timer.async_wait(tuple);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& s : sh->vpn.sessions()) {
            items.clear();
            s->poll(now, items);
            if (!items.empty()) deliver(*s, items, sh->opts.echo_stream0);
        }
    }
}

}  // namespace

tavik_base::Result<void> open_relay_listeners(const std::shared_ptr<Shared>& sh, std::size_t r) {
    RelayState& relay = *sh->relays[r];
    for (std::size_t i = 0; i < relay.data_ports.size(); ++i) {
        ListenerSpec spec{r, Kind::DataListener, ListenerKind::Data, i, fmt::format("{}/data-{}", relay.id, i), true,
                          MgmtListener::RelayMgmt};
        relay.data_ports[i] = TAVIK_TRY(listen_on(sh, relay.data_ports[i], std::move(spec)));
    }
    for (std::size_t i = 0; i < relay.mgmt_ports.size(); ++i) {
        ListenerSpec spec{r, Kind::MgmtListener, ListenerKind::Mgmt, i, fmt::format("{}/mgmt-{}", relay.id, i), true,
                          MgmtListener::RelayMgmt};
        relay.mgmt_ports[i] = TAVIK_TRY(listen_on(sh, relay.mgmt_ports[i], std::move(spec)));
    }
    return {};
}

tavik_base::Result<void> open_base_listeners(const std::shared_ptr<Shared>& sh) {
    sh->base_http_port = TAVIK_TRY(listen_on(
        sh, 0, ListenerSpec{kNoRelay, Kind::BaseListener, ListenerKind::Mgmt, 0, "base-http", false, MgmtListener::BaseHttp}));
    sh->base_https_port = TAVIK_TRY(listen_on(
        sh, 0, ListenerSpec{kNoRelay, Kind::BaseListener, ListenerKind::Mgmt, 0, "base-https", true, MgmtListener::BaseHttps}));
    return {};
}

void start_reorder_ticker(const std::shared_ptr<Shared>& sh) {
    auto t = std::make_shared<Ticker>(asio::make_strand(sh->executor));
    spawn_on(t->strand, tick(sh, t));
}

tavik_base::Result<std::shared_ptr<Stream0Out>> open_wg_link(const std::shared_ptr<Shared>& sh,
                                                             const std::shared_ptr<Session>& session) {
    const auto& peer = *sh->wg_peer;
    udp::endpoint to(peer.ip.is_v4() ? asio::ip::address(asio::ip::address_v4(peer.ip.v4().octets))
                                     : asio::ip::address(asio::ip::address_v6(peer.ip.v6().octets)),
                     peer.port);
    auto strand = asio::make_strand(sh->executor);
    udp::socket socket(strand);
    error_code ec;
    if (socket.open(to.protocol(), ec); ec) return tavik_base::fail("UDP socket: {}", ec.message());
    if (socket.connect(to, ec); ec) return tavik_base::fail("UDP connect {}: {}", peer.to_string(), ec.message());
    auto link = std::make_shared<WgLink>(strand, std::move(socket));
    spawn_on(link->strand, wg_receive(sh, link, session));
    return std::shared_ptr<Stream0Out>(link);
}

}  // namespace tavik_testbed::farend
