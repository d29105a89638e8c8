// The WebSocket relay transport on Boost.Beast. This is the one translation unit that compiles Beast.
//
// Threading: every connection has a strand; each operation runs its work there (send and recv as handler
// chains, connect and close as coroutines spawned onto it), so Beast's state is only ever touched on the
// strand, whatever thread the caller runs on, and the result goes back through the caller's own executor.
// Beast reads; sends frame their binary messages themselves and write them through the layer under Beast,
// which also carries Beast's own control frames, one write at a time. One read and one write may be in
// flight together, which is what lets a send run while a receive is pending. Beast's operations are never
// cancelled: an abandoned read or write leaves the stream unusable. A recv() is cancellable all the same,
// because it only waits for the result of a read that runs on its own: a cancelled recv() returns at once,
// the read goes on, and its message waits for the next recv(). Each operation holds the connection state
// alive, so the owner may destroy the connection while one is pending.
//
// Closing is bounded by a timer of the connection's own (kClosingLimit), armed when the peer's close frame
// arrives or Beast fails the connection after a protocol violation, which closes the socket: Beast arms
// its own closing timer only when an operation starts, and the read that meets the close frame started
// while the stream was open, so a peer that sends its close frame and keeps TCP open would otherwise hold
// the read for as long as it likes.

#include "transport/websocket.hpp"

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstring>
#include <span>
#include <type_traits>

#include "base/random.hpp"
#include "base/timeout.hpp"
#include "transport/progress.hpp"
#include "transport/send_budget.hpp"
#include "transport/tls_stream.hpp"
#include "transport/ws_write_layer.hpp"

namespace tavik_transport::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using beast::error_code;
using detail::JoiningTlsStream;
using detail::TlsStream;
using tavik_base::unexpected;

namespace {

using WsStream = ws::stream<JoiningTlsStream>;

bool is_end_of_stream(const error_code& ec) {
    return ec == ws::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Operations run to their end once started (see the file comment).
auto ignore_cancellation() {
    return asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
}

}  // namespace

using RecvResult = TransportResult<std::optional<Message>>;

namespace {
struct RecvWaiter;
}  // namespace

struct WsConnection::State {
    State(asio::any_io_executor strand, TlsStream tls)
        : strand(strand), stream(JoiningTlsStream(std::move(tls))), closing_timer(strand) {}

    asio::any_io_executor strand;
    WsStream stream;
    beast::flat_buffer read_buffer;
    bool peer_sent_close = false;
    // Armed once, when closing starts (see the file comment); closes the socket at its deadline.
    asio::steady_timer closing_timer;
    bool closing = false;
    // The receive side, shared by the strand's read and the recv() on the caller's executor. At most one
    // read runs; its result stays here until a recv() that has not been cancelled takes it.
    std::mutex recv_mutex;
    bool reading = false;
    std::optional<RecvResult> received;
    std::shared_ptr<RecvWaiter> waiter;  // the recv() to tell when the result is in
    // The frames of the send in flight and their masking keys; kept between sends so that a steady stream
    // of sends allocates nothing.
    std::vector<std::uint8_t> send_buffer;
    std::vector<std::uint8_t> mask_keys;
    // Whether the kernel has told the socket's progress, and its count at the last look (kept once the
    // socket is closed).
    bool kernel_tells = false;
    std::uint64_t tcp_count = 0;
    // What the socket lets wait unsent (send_budget.hpp), moved by the rate each reading of the progress
    // tells, and told with it: the one budget of the connection, which its batches follow too.
    BeneathBudget unsent;
};

namespace {

using State = WsConnection::State;

// On the strand: closing has started; the socket is closed kClosingLimit from now, unless the connection
// is destroyed first (which cancels the timer).
void start_closing_limit(const std::shared_ptr<State>& s) {
    if (std::exchange(s->closing, true)) return;
    s->closing_timer.expires_after(kClosingLimit);
    s->closing_timer.async_wait(asio::bind_executor(s->strand, [s](error_code ec) {
        if (ec) return;
        error_code ignored;
        beast::get_lowest_layer(s->stream).close(ignored);
    }));
}

// Runs `op` on the connection's strand and hands its result back to the awaiting coroutine's executor.
// co_spawn needs a default-constructible result, hence the optional.
template <typename T>
asio::awaitable<T> on_strand(asio::any_io_executor strand, asio::awaitable<std::optional<T>> op) {
    std::optional<T> result = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    co_return std::move(*result);
}

// Runs `start(state, done)` on the connection's strand; `start` begins Beast's work with handlers bound to
// the strand and finally calls `done` with the result, which goes back to the awaiting coroutine through
// that coroutine's own executor. Used on the per-message path, where spawning a coroutine per operation
// costs noticeably more. The awaiting coroutine's cancellation slot is not passed on: the operation runs to
// its end.
template <typename Result, typename Start>
auto run_on_strand(std::shared_ptr<State> s, Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [](auto handler, std::shared_ptr<State> s, Start start) {
            auto caller = asio::prefer(asio::get_associated_executor(handler, s->strand),
                                       asio::execution::outstanding_work.tracked);
            auto strand = s->strand;
            asio::dispatch(strand, [s = std::move(s), start = std::move(start), handler = std::move(handler),
                                    caller = std::move(caller)]() mutable {
                auto done = [handler = std::move(handler), caller](Result result) mutable {
                    asio::dispatch(caller,
                                   [handler = std::move(handler), result = std::move(result)]() mutable {
                                       std::move(handler)(std::move(result));
                                   });
                };
                start(s, std::move(done));
            });
        },
        asio::use_awaitable, std::move(s), std::move(start));
}

using SendResult = TransportResult<void>;

// A send buffer that grew past this for one large batch is released afterwards rather than kept.
constexpr std::size_t kKeptSendBuffer = 256 * 1024;

// Copies `n` bytes from `src` to `dst`, XORed with the repeating 4-byte masking key, 8 bytes at a time.
void copy_masked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t* key) {
    std::uint8_t key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::uint64_t wide;
    std::memcpy(&wide, key8, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= wide;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// Writes `messages` into `s.send_buffer` as consecutive client frames (RFC 6455 section 5.2): FIN and the
// binary opcode, the payload length in its shortest form with the mask bit set, a fresh random masking key,
// the masked payload. Returns the bytes to write.
asio::const_buffer encode_binary_frames(State& s, std::span<const Message> messages) {
    std::size_t total = 0;
    for (const Message& m : messages) total += 2 + 8 + 4 + m.size();  // at most this much header each
    if (s.send_buffer.size() < total) s.send_buffer.resize(total);
    s.mask_keys.resize(4 * messages.size());
    tavik_base::random::fill(s.mask_keys);

    std::uint8_t* out = s.send_buffer.data();
    const std::uint8_t* key = s.mask_keys.data();
    for (const Message& m : messages) {
        const std::size_t n = m.size();
        *out++ = 0x82;
        if (n < 126) {
            *out++ = static_cast<std::uint8_t>(0x80 | n);
        } else if (n <= 0xffff) {
            *out++ = 0x80 | 126;
            *out++ = static_cast<std::uint8_t>(n >> 8);
            *out++ = static_cast<std::uint8_t>(n);
        } else {
            *out++ = 0x80 | 127;
            for (int shift = 56; shift >= 0; shift -= 8)
                *out++ = static_cast<std::uint8_t>(std::uint64_t{n} >> shift);
        }
        std::memcpy(out, key, 4);
        out += 4;
        copy_masked(out, m.data(), n, key);
        out += n;
        key += 4;
    }
    return asio::buffer(s.send_buffer.data(), static_cast<std::size_t>(out - s.send_buffer.data()));
}

// Sends `messages` (a Message, or a span of them that outlives the send) as one write.
template <typename Messages>
asio::awaitable<SendResult> send_frames(std::shared_ptr<State> state, Messages messages) {
    return run_on_strand<SendResult>(std::move(state), [messages = std::move(messages)](
                                                           const std::shared_ptr<State>& s, auto done) {
        std::span<const Message> all;
        if constexpr (std::is_same_v<Messages, Message>) {
            all = std::span<const Message>(&messages, 1);
        } else {
            all = messages;
        }
        // Beast stops writing once the stream has ended or failed; so does the connection.
        if (!s->stream.is_open()) {
            return done(
                SendResult(unexpected(TransportError::send_failed(error_code(ws::error::closed).message()))));
        }
        if (all.empty()) return done(SendResult{});
        auto frames = encode_binary_frames(*s, all);
        s->stream.next_layer().async_write_whole(
            frames,
            asio::bind_executor(s->strand, [s, done = std::move(done)](error_code ec, std::size_t) mutable {
                if (s->send_buffer.size() > kKeptSendBuffer) std::vector<std::uint8_t>().swap(s->send_buffer);
                if (ec) return done(SendResult(unexpected(TransportError::send_failed(ec.message()))));
                done(SendResult{});
            }));
    });
}

// Reads messages until a binary one, the end of the stream or a failure.
template <typename Done>
struct ReadBinaryMessage {
    std::shared_ptr<State> s;
    Done done;

    void start() {
        State& st = *s;
        st.stream.async_read(st.read_buffer, asio::bind_executor(st.strand, std::move(*this)));
    }

    void operator()(error_code ec, std::size_t) {
        State& st = *s;
        if (ec) {
            st.closing_timer.cancel();  // the read was what it bounded
            // After the peer's close frame, whatever ends the read (the closing handshake finishing, the
            // peer dropping the socket, the closing limit) is the end of the stream; a protocol violation
            // of the peer's comes as Beast's error for it.
            if (is_end_of_stream(ec) || st.peer_sent_close) return done(RecvResult(std::optional<Message>()));
            return done(RecvResult(unexpected(TransportError::receive_failed(ec.message()))));
        }
        if (!st.stream.got_binary()) {  // text; pings and pongs never surface as messages
            st.read_buffer.consume(st.read_buffer.size());
            return start();
        }
        auto data = st.read_buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        Message message(p, p + data.size());
        st.read_buffer.consume(data.size());
        done(RecvResult(std::optional<Message>(std::move(message))));
    }
};

// A recv() waiting for the result of a read. It is only told that the result is in (through its own
// executor); it takes the result there, and only if it has not been cancelled meanwhile. So a result never
// leaves the state for a caller that has given up on it, and the next recv() gets it, in order, however
// soon it comes (with_timeout lets the caller start it before the cancelled one has ended).
struct RecvWaiter : std::enable_shared_from_this<RecvWaiter> {
    virtual ~RecvWaiter() = default;
    // Completes the recv() through the caller's executor with the kept result, or with operation_aborted
    // if it was cancelled. `inline_ok`: may run at once when the current thread may run that executor
    // (from the read's completion); never from inside the recv() call itself, which must not complete
    // before it has returned.
    virtual void take(std::shared_ptr<State> s, bool inline_ok) = 0;
    virtual void post_fail(error_code ec) = 0;
    // Set by the caller's cancellation handler; read when the recv() would take the result. Both run on
    // the caller's executor (a task's strand), so a cancellation cannot slip between them.
    std::atomic<bool> cancelled{false};
};

template <typename Handler>
struct RecvWaiterFor final : RecvWaiter {
    explicit RecvWaiterFor(Handler h)
        : handler(std::move(h)),
          caller(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void take(std::shared_ptr<State> s, bool inline_ok) override {
        auto run = [self = self(), s = std::move(s)]() mutable {
            if (self->cancelled.load()) return std::move(self->handler)(asio::error::operation_aborted, RecvResult{});
            std::optional<RecvResult> r;
            {
                std::lock_guard lock(s->recv_mutex);
                r.swap(s->received);
            }
            // Nothing there only if two recv() calls overlapped, which the contract forbids.
            if (!r) return std::move(self->handler)(asio::error::already_started, RecvResult{});
            std::move(self->handler)(error_code{}, std::move(*r));
        };
        if (inline_ok) {
            asio::dispatch(caller, std::move(run));
        } else {
            asio::post(caller, std::move(run));
        }
    }
    void post_fail(error_code ec) override {
        asio::post(caller, [self = self(), ec]() mutable { std::move(self->handler)(ec, RecvResult{}); });
    }

    std::shared_ptr<RecvWaiterFor> self() { return std::static_pointer_cast<RecvWaiterFor>(shared_from_this()); }

    Handler handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) caller;
};

// On the strand: a read whose result is kept in the state, and the waiting recv() told.
void start_read(const std::shared_ptr<State>& s) {
    auto done = [s](RecvResult result) {
        std::shared_ptr<RecvWaiter> w;
        {
            std::lock_guard lock(s->recv_mutex);
            s->reading = false;
            s->received.emplace(std::move(result));
            w = std::move(s->waiter);
            s->waiter.reset();
        }
        if (w) w->take(s, true);
    };
    ReadBinaryMessage<decltype(done)>{s, std::move(done)}.start();
}

// recv(): the kept result, or the result of the read in flight, starting one if none runs. A cancellation
// (an `a || b` whose other side won, a time-out) ends the wait at once with operation_aborted, and the
// read's result is kept for the next recv(): nothing taken off the wire is lost.
auto receive(std::shared_ptr<State> state) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, RecvResult)>(
        [](auto handler, std::shared_ptr<State> s) {
            auto w = std::make_shared<RecvWaiterFor<decltype(handler)>>(std::move(handler));
            // First, so that a cancellation is seen whichever way the result comes.
            auto slot = asio::get_associated_cancellation_slot(w->handler);
            if (slot.is_connected()) {
                slot.assign([s, weak = std::weak_ptr<RecvWaiter>(w)](asio::cancellation_type) {
                    auto w = weak.lock();
                    if (!w) return;
                    w->cancelled = true;
                    bool still_waiting = false;
                    {
                        std::lock_guard lock(s->recv_mutex);
                        if (s->waiter == w) {
                            s->waiter.reset();
                            still_waiting = true;
                        }
                    }
                    // Told already: its take is on the way and will see the cancellation.
                    if (still_waiting) w->post_fail(asio::error::operation_aborted);
                });
            }
            bool start = false;
            {
                std::unique_lock lock(s->recv_mutex);
                if (s->received) {
                    lock.unlock();
                    return w->take(s, false);
                }
                if (s->waiter) {
                    lock.unlock();
                    return w->post_fail(asio::error::already_started);  // a second recv() at once
                }
                s->waiter = w;
                start = !std::exchange(s->reading, true);
            }
            if (start) asio::dispatch(s->strand, [s] { start_read(s); });
        },
        asio::use_awaitable, std::move(state));
}

// The close frame is written here rather than by Beast's close, which would not return before the peer's
// answer (and, with a receive pending, not before that receive ends). A client frame is masked even when
// empty: FIN + close opcode, the mask bit with length 0, then the 4-byte masking key.
asio::awaitable<std::optional<TransportResult<void>>> close_on_strand(std::shared_ptr<State> s) {
    co_await ignore_cancellation();
    // Beast has answered the peer's close frame already: this side has said its word.
    if (!s->stream.next_layer().claim_close()) co_return TransportResult<void>{};
    std::array<std::uint8_t, 6> frame = {0x88, 0x80};
    tavik_base::random::fill(std::span(frame).subspan(2));
    auto [ec, n] = co_await s->stream.next_layer().async_write_whole(asio::buffer(frame),
                                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return TransportResult<void>(unexpected(TransportError::connection_failed(ec.message())));
    co_return TransportResult<void>{};
}

// The opening handshake's request: exactly these five fields, in this order and capitalisation.
void shape_upgrade_request(ws::request_type& req, const std::string& host_field) {
    std::string key(req[beast::http::field::sec_websocket_key]);
    req.clear();
    req.insert("Host", host_field);
    req.insert("Connection", "Upgrade");
    req.insert("Upgrade", "websocket");
    req.insert("Sec-WebSocket-Version", "13");
    req.insert("Sec-WebSocket-Key", key);
}

using ConnectResult = TransportResult<std::unique_ptr<WsConnection>>;

// The steps of connect(), on the connection's strand. `cancellation` is shared with connect()'s
// cancellation handler, which runs on the same strand.
asio::awaitable<std::optional<ConnectResult>> connect_on_strand(
    std::shared_ptr<detail::DialCancellation> cancellation, tavik_base::SocketAddr address, std::string host,
    tls_config::SharedTlsClientConfig tls, std::optional<std::string> server_name_override) {
    using R = ConnectResult;
    auto strand = co_await asio::this_coro::executor;
    detail::tcp::socket socket(strand);
    cancellation->watch(socket);
    if (cancellation->cancelled()) co_return R(unexpected(cancellation->error()));

    if (auto opened = co_await detail::open_tcp(socket, address); !opened) {
        co_return R(unexpected(cancellation->cancelled() ? cancellation->error() : std::move(opened).error()));
    }
    if (cancellation->cancelled()) co_return R(unexpected(cancellation->error()));
    // Little waits unsent beneath the path's queue, from the start (send_budget.hpp). Without the limit
    // (a system that has none) the path still works, with the kernel's own buffering.
    (void)set_unsent_limit(socket.native_handle(), BeneathBudget{}.bytes());

    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) co_return R(unexpected(TransportError::connection_failed(ec.message())));
    tavik_base::SocketAddr remote = detail::from_endpoint(peer);

    auto name = detail::server_name_of(server_name_override ? *server_name_override : host);
    if (!name) co_return R(unexpected(std::move(name).error()));

    auto tls_stream = detail::make_tls_stream(std::move(socket), *tls, *name);
    if (!tls_stream) co_return R(unexpected(std::move(tls_stream).error()));
    auto state = std::make_shared<State>(strand, std::move(*tls_stream));
    cancellation->watch(beast::get_lowest_layer(state->stream));
    if (auto hs = co_await detail::tls_handshake(state->stream.next_layer().next_layer()); !hs) {
        co_return R(unexpected(cancellation->cancelled() ? cancellation->error() : std::move(hs).error()));
    }
    if (cancellation->cancelled()) co_return R(unexpected(cancellation->error()));

    auto target = build_upgrade_target(host, address.port);
    if (!target) {
        co_return R(
            unexpected(TransportError::websocket(fmt::format("build ws request: {}", target.error()))));
    }
    state->stream.set_option(
        ws::stream_base::decorator([host_field = target->host_field](ws::request_type& req) {
            shape_upgrade_request(req, host_field);
        }));
    ws::response_type response;
    auto [hs_ec] = co_await state->stream.async_handshake(response, target->host_field, target->target,
                                                          asio::as_tuple(asio::use_awaitable));
    if (cancellation->cancelled()) co_return R(unexpected(cancellation->error()));
    if (hs_ec) co_return R(unexpected(TransportError::websocket(hs_ec.message())));
    cancellation->done();

    state->stream.binary(true);
    state->stream.read_message_max(kMaxMessageSize);
    // Both run on the strand, inside Beast's read; the state owns them, hence the weak references.
    state->stream.control_callback([weak = std::weak_ptr<State>(state)](ws::frame_type kind, beast::string_view) {
        if (kind != ws::frame_type::close) return;
        auto s = weak.lock();
        if (!s) return;
        s->peer_sent_close = true;
        start_closing_limit(s);
    });
    state->stream.next_layer().on_close_frame = [weak = std::weak_ptr<State>(state)] {
        if (auto s = weak.lock()) start_closing_limit(s);
    };
    state->stream.next_layer().keep_alive = [weak = std::weak_ptr<State>(state)]() -> std::shared_ptr<void> {
        return weak.lock();
    };
    co_return R(std::make_unique<WsConnection>(std::move(state), remote));
}

// RFC 3986 reg-name characters besides %-escapes: unreserved and sub-delims.
bool is_reg_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

tavik_base::Result<UpgradeTarget, std::string> build_upgrade_target(std::string_view host,
                                                                    std::uint16_t port) {
    std::string host_field;
    if (tavik_base::Ipv6Addr::parse(host)) {
        host_field = fmt::format("[{}]", host);
    } else {
        if (host.empty()) return unexpected(std::string("invalid authority"));
        for (std::size_t i = 0; i < host.size(); ++i) {
            char c = host[i];
            if (c == '%') {
                if (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2])) {
                    return unexpected(std::string("invalid uri character"));
                }
                i += 2;
                continue;
            }
            if (c == ':' || c == '@' || c == '[' || c == ']')
                return unexpected(std::string("invalid authority"));
            if (!is_reg_name_char(c)) return unexpected(std::string("invalid uri character"));
        }
        host_field = std::string(host);
    }
    return UpgradeTarget{.uri = fmt::format("wss://{}:{}{}", host_field, port, kRelayPath),
                         .host_field = host_field,
                         .target = std::string(kRelayPath)};
}

asio::awaitable<TransportResult<std::unique_ptr<WsConnection>>> connect(
    tavik_base::SocketAddr address, std::string host, tls_config::SharedTlsClientConfig tls,
    std::optional<std::string> server_name_override) {
    // The dial runs as a coroutine of its own on the connection's strand. The caller's cancellation is not
    // passed into it step by step (Asio clears a coroutine's cancellation handler after every step it
    // awaits, and the gaps between steps would miss it): it is caught here, once, and closes the dial's
    // socket on that strand.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(ConnectResult)>(
        [](auto handler, tavik_base::SocketAddr address, std::string host, tls_config::SharedTlsClientConfig tls,
           std::optional<std::string> server_name_override) {
            asio::any_io_executor caller_ex = asio::get_associated_executor(handler);
            // A fresh strand, not one nested in the caller's: the connection's work must not wait for the
            // task that dialled it (which may be a busy loop).
            asio::any_io_executor strand = tavik_base::fresh_strand(caller_ex);
            // Only the wait for the dial counts as the caller's outstanding work, not the connection.
            auto caller = asio::prefer(caller_ex, asio::execution::outstanding_work.tracked);
            auto cancellation = std::make_shared<detail::DialCancellation>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([strand, cancellation](asio::cancellation_type type) {
                    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
                    asio::dispatch(strand, [cancellation] { cancellation->cancel(); });
                });
            }
            asio::co_spawn(strand,
                           connect_on_strand(cancellation, address, std::move(host), std::move(tls),
                                             std::move(server_name_override)),
                           [handler = std::move(handler), caller](std::exception_ptr e,
                                                                  std::optional<ConnectResult> r) mutable {
                               // Nothing in the dial throws but the allocator; the caller still gets an end.
                               if (e || !r) r.emplace(unexpected(TransportError::connection_failed("the dial failed")));
                               asio::dispatch(caller, [handler = std::move(handler), r = std::move(r)]() mutable {
                                   std::move(handler)(std::move(*r));
                               });
                           });
        },
        asio::use_awaitable, address, std::move(host), std::move(tls), std::move(server_name_override));
}

WsConnection::WsConnection(std::shared_ptr<State> state, tavik_base::SocketAddr remote)
    : state_(std::move(state)), remote_(remote) {}

WsConnection::~WsConnection() {
    // Pending operations hold the state; closing the socket makes them finish, and the last one frees it.
    auto strand = state_->strand;
    asio::dispatch(strand, [s = std::move(state_)] {
        error_code ignored;
        beast::get_lowest_layer(s->stream).close(ignored);
        s->closing_timer.cancel();
    });
}

asio::awaitable<TransportResult<void>> WsConnection::send(Message message) {
    return send_frames(state_, std::move(message));
}

asio::awaitable<TransportResult<void>> WsConnection::send_batch(std::span<const Message> messages) {
    return send_frames(state_, messages);
}

asio::awaitable<TransportResult<std::optional<Message>>> WsConnection::recv() {
    return receive(state_);
}

asio::awaitable<Progress> WsConnection::progress() {
    // On the strand, where the socket is closed: its descriptor is never read after that. Where the kernel
    // does not tell, the bytes the socket took are the progress of a send in flight, and a completed send
    // is done with.
    return run_on_strand<Progress>(state_, [](const std::shared_ptr<State>& s, auto done) {
        auto& socket = beast::get_lowest_layer(s->stream);
        if (auto tcp = socket.is_open() ? tcp_progress(socket.native_handle()) : std::nullopt) {
            s->kernel_tells = true;
            s->tcp_count = tcp->count;
            if (s->unsent.update(tcp->rate, tcp->count)) (void)set_unsent_limit(socket.native_handle(), s->unsent.bytes());
            tcp->budget = s->unsent.bytes();
            return done(*tcp);
        }
        // A closed socket keeps its last count (its sends have failed or will).
        done(s->kernel_tells ? Progress{s->tcp_count, false} : Progress{s->stream.next_layer().bytes_taken(), false});
    });
}

asio::awaitable<TransportResult<void>> WsConnection::close() {
    return on_strand<TransportResult<void>>(state_->strand, close_on_strand(state_));
}

}  // namespace tavik_transport::websocket
