#pragma once
// The layer between Beast's WebSocket stream and the TLS stream of a relay connection (JoiningTlsStream),
// and the teardown Beast runs through it. Beast and Asio's SSL: include it only from websocket.cpp.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "transport/tls_stream.hpp"

namespace tavik_transport::detail {

namespace beast = boost::beast;
using boost::system::error_code;

// The layer between Beast and the TLS stream. It does three things Beast cannot be asked for:
//  - Beast writes a frame as a gather list (header, then payload); a TLS stream encrypts only the first
//    buffer per write, which would cost a TLS record and a system call per piece. The pieces are joined
//    into one buffer first, so each message leaves as one record.
//  - It lets the connection write frames of its own (the data frames of a send, which the connection
//    frames itself so that a batch leaves in one write, and the close frame: Beast's own close operation
//    waits for the peer's answer and stalls behind a pending read) without interleaving them with a write
//    of Beast's, such as the pong a pending read sends: writes through this layer run one at a time, in
//    order, and a whole write (async_write_whole) keeps the layer until its last byte is out.
//  - It lets one close frame out per side (RFC 6455 section 5.5.1): Beast does not know of the close frame
//    the connection writes itself, and would answer the peer's with a second one. Whichever close frame
//    comes second is dropped and reported as written.
//  - It never lets a pong hold up the reading. Beast's read writes the pong of each ping it reads and reads
//    on only once that write has completed; a pong that waited here behind a batch, which itself waits for
//    the peer to read (the socket lets little wait unsent), would stop the reading until then, and a peer
//    that reads only once we do would never be read again. So a pong that finds a write in flight is
//    reported written at once and goes out when that write ends; only the latest such pong is kept (RFC
//    6455 section 5.5.3 allows answering the most recent ping alone), and none goes after a close frame.
// Beast writes only control frames through async_write_some (its data writes are never used), each as one
// buffer of at most 131 bytes, which the TLS stream takes whole; so each such write starts a frame.
// Everything here runs on the connection's strand.
class JoiningTlsStream {
  public:
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;

    explicit JoiningTlsStream(TlsStream stream) : inner_(std::move(stream)) {}
    JoiningTlsStream(JoiningTlsStream&&) = default;

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    TlsStream& next_layer() noexcept { return inner_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                const int opcode = first_opcode(buffers);
                if (opcode == kPong && (writing_ || close_claimed_)) {
                    if (!close_claimed_) keep_pong(buffers);
                    return report_written(handler, asio::buffer_size(buffers));
                }
                if (opcode != kClose) {
                    return when_free([this, buffers, handler = std::move(handler)]() mutable {
                        write_joined(buffers, std::move(handler));
                    });
                }
                if (on_close_frame) on_close_frame();
                // Beast's close frame is its last write, and the connection is over whether or not it gets
                // out; what the caller needs is why (the protocol violation Beast fails the connection for,
                // which Beast reports only if its closing steps succeed), so a failure is not passed on.
                const std::size_t size = asio::buffer_size(buffers);
                auto ex = asio::get_associated_executor(handler, inner_.get_executor());
                auto as_written = asio::bind_executor(
                    ex, [handler = std::move(handler), size](error_code, std::size_t) mutable {
                        std::move(handler)(error_code{}, size);
                    });
                // A dropped frame still waits its turn: Beast's teardown, which comes next, writes to the TLS
                // stream too, and must not overlap the write of the close frame that went instead.
                when_free([this, buffers, claimed = claim_close(), as_written = std::move(as_written)]() mutable {
                    if (!claimed) return complete_at_once(as_written, error_code{});
                    write_joined(buffers, std::move(as_written));
                });
            },
            token, buffers);
    }

    // Plaintext bytes the TLS stream has taken so far (each record written whole into the socket): the
    // progress of a send where the kernel does not tell more, counted without a system call.
    std::uint64_t bytes_taken() const { return taken_; }

    // Whether a close frame may still go out: true once, for the first close frame of this side (Beast's or
    // the connection's own), which then goes out.
    bool claim_close() { return !std::exchange(close_claimed_, true); }

    // Called when Beast starts a close frame of its own: its answer to the peer's close frame, or the one it
    // fails the connection with after a protocol violation.
    std::function<void()> on_close_frame;
    // What keeps the stream alive while a kept pong is written (nobody else waits for that write): the owner
    // of the stream, or null when it is gone (the pong is then dropped).
    std::function<std::shared_ptr<void>()> keep_alive;

    // Writes all of `bytes` (the caller keeps them alive) with no other write through this layer between
    // its pieces: the TLS stream takes at most one record per write, and a control frame of Beast's slipped
    // in between two records would land inside one of the connection's own frames.
    template <typename Token>
    auto async_write_whole(asio::const_buffer bytes, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer bytes) {
                when_free([this, bytes, handler = std::move(handler)]() mutable {
                    if (fail_if_failed(handler)) return;
                    WriteWhole<decltype(handler)>{this, bytes, 0, std::move(handler)}.next();
                });
            },
            token, bytes);
    }

  private:
    static constexpr std::size_t kMaxJoin = 16 * 1024;  // one TLS record's worth of plaintext

    static constexpr int kClose = 0x8;
    static constexpr int kPong = 0xA;

    // The opcode of the frame the buffers begin with (-1 when they are empty).
    template <typename ConstBuffers>
    static int first_opcode(const ConstBuffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            return *static_cast<const std::uint8_t*>(b.data()) & 0x0f;
        }
        return -1;
    }

    // Reports `size` bytes written to `handler`, as if posted, without touching the write in flight.
    template <typename Handler>
    void report_written(Handler& handler, std::size_t size) {
        auto ex = asio::get_associated_executor(handler, inner_.get_executor());
        asio::post(ex, [handler = std::move(handler), size]() mutable { std::move(handler)(error_code{}, size); });
    }

    // Keeps a copy of the pong in `buffers` (Beast's own control frame, at most 131 bytes), replacing an
    // earlier one that has not gone yet.
    template <typename ConstBuffers>
    void keep_pong(const ConstBuffers& buffers) {
        pong_.clear();
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            const auto* p = static_cast<const unsigned char*>(b.data());
            pong_.insert(pong_.end(), p, p + b.size());
        }
    }

    // Writes the kept pong, owning the layer until it is out.
    void write_kept_pong() {
        auto keep = keep_alive ? keep_alive() : nullptr;
        if (!keep) {
            pong_.clear();
            return done_writing({});
        }
        pong_in_flight_ = std::move(pong_);
        pong_.clear();
        inner_.async_write_some(asio::buffer(pong_in_flight_),
                                asio::bind_executor(inner_.get_executor(),
                                                    [this, keep = std::move(keep)](error_code ec, std::size_t n) {
                                                        taken_ += n;
                                                        done_writing(ec);
                                                    }));
    }

    // A write that waits for the one in flight. There is at most one: Beast runs one write of its own at a
    // time, and the connection runs one send or close at a time.
    struct Deferred {
        virtual ~Deferred() = default;
        virtual void start() = 0;
    };
    template <typename F>
    struct DeferredFn final : Deferred {
        explicit DeferredFn(F f) : fn(std::move(f)) {}
        void start() override { fn(); }
        F fn;
    };

    // Runs `start` now if no write is in flight, else once the one in flight has finished. `start` owns the
    // layer until it calls done_writing().
    template <typename F>
    void when_free(F start) {
        if (writing_) {
            deferred_ = std::make_unique<DeferredFn<F>>(std::move(start));
            return;
        }
        writing_ = true;
        start();
    }

    // Ends the write in flight. After a failed write the stream stays failed: the TLS stream loses its
    // place in the record sequence, and Asio's reactor would wait forever for the dead socket to become
    // writable again; so later writes fail at once with the first failure.
    void done_writing(error_code ec) {
        if (ec && !failed_) failed_ = ec;
        writing_ = false;
        // A pong kept while the write went out comes first: it answers a ping read before anything that
        // waits now was started.
        if (!pong_.empty() && !failed_ && !close_claimed_) {
            writing_ = true;
            return write_kept_pong();
        }
        pong_.clear();
        if (auto next = std::move(deferred_)) {
            writing_ = true;  // the waiting write owns the layer from here, as when_free would have given it
            next->start();
        }
    }

    // Completes `handler` with `ec` and nothing written, as if posted, and ends the write it owned.
    template <typename Handler>
    void complete_at_once(Handler& handler, error_code ec) {
        auto ex = asio::get_associated_executor(handler, inner_.get_executor());
        asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec, 0); });
        done_writing({});
    }

    // Completes `handler` with the earlier failure, as if posted, if there was one.
    template <typename Handler>
    bool fail_if_failed(Handler& handler) {
        if (!failed_) return false;
        complete_at_once(handler, failed_);
        return true;
    }

    template <typename ConstBuffers, typename Handler>
    void write_joined(const ConstBuffers& buffers, Handler handler) {
        if (fail_if_failed(handler)) return;
        auto begin = asio::buffer_sequence_begin(buffers);
        auto end = asio::buffer_sequence_end(buffers);
        std::size_t pieces = 0, total = 0;
        asio::const_buffer out;
        for (auto it = begin; it != end; ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            ++pieces;
            total += b.size();
            out = b;
        }
        if (pieces > 1) {
            join_.resize(std::min(total, kMaxJoin));
            std::size_t copied = 0;
            for (auto it = begin; it != end && copied < join_.size(); ++it) {
                asio::const_buffer b(*it);
                std::size_t n = std::min(b.size(), join_.size() - copied);
                std::memcpy(join_.data() + copied, b.data(), n);
                copied += n;
            }
            out = asio::buffer(join_);
        }
        auto ex = asio::get_associated_executor(handler, inner_.get_executor());
        inner_.async_write_some(out, asio::bind_executor(ex, [this, handler = std::move(handler)](
                                                                 error_code ec, std::size_t n) mutable {
                                    taken_ += n;
                                    done_writing(ec);
                                    std::move(handler)(ec, n);
                                }));
    }

    template <typename Handler>
    struct WriteWhole {
        JoiningTlsStream* self;
        asio::const_buffer bytes;
        std::size_t written;
        Handler handler;

        void next() {
            auto ex = asio::get_associated_executor(handler, self->inner_.get_executor());
            auto* layer = self;
            auto rest = bytes + written;
            layer->inner_.async_write_some(rest, asio::bind_executor(ex, std::move(*this)));
        }

        void operator()(error_code ec, std::size_t n) {
            written += n;
            self->taken_ += n;
            if (!ec && written < bytes.size()) return next();
            self->done_writing(ec);
            std::move(handler)(ec, written);
        }
    };

    TlsStream inner_;
    std::vector<unsigned char> join_;
    std::vector<unsigned char> pong_;            // the latest pong that found a write in flight
    std::vector<unsigned char> pong_in_flight_;  // the one being written
    bool writing_ = false;
    bool close_claimed_ = false;
    std::uint64_t taken_ = 0;
    error_code failed_;
    std::unique_ptr<Deferred> deferred_;
};

// Beast tears the connection down through these when a closing handshake completes: the TLS layer's own.
// A failure of the teardown (the peer dropping TCP without its TLS close, or the closing limit closing the
// socket) is not passed on: the stream has ended either way, and Beast then reports why it closed (the
// peer's close frame, or the protocol violation it failed the connection for).
template <typename Handler>
void async_teardown(beast::role_type role, JoiningTlsStream& stream, Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, stream.get_executor());
    beast::async_teardown(role, stream.next_layer(),
                          asio::bind_executor(ex, [handler = std::decay_t<Handler>(std::forward<Handler>(handler))](
                                                      error_code) mutable { std::move(handler)(error_code{}); }));
}

inline void teardown(beast::role_type role, JoiningTlsStream& stream, error_code& ec) {
    beast::teardown(role, stream.next_layer(), ec);
}

// Beneath the TLS layer's teardown: the TCP socket's own.
template <typename Handler>
void async_teardown(beast::role_type role, RecordSocket& socket, Handler&& handler) {
    beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(beast::role_type role, RecordSocket& socket, error_code& ec) {
    beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace tavik_transport::detail
