#pragma once
// One receive kept pending beside a writer: the shape of a relay path's I/O task, in one place.
//
// run_duplex reads and writes at the same time, and never waits on the relay without a bound:
//  - Exactly one recv() is always pending. Each received message is handed to `on_message`, which must not
//    wait (it queues the message or drops it: the caller decides), and the next recv() starts at once, also
//    while a send is in flight.
//  - At most one send is in flight. It carries a message taken from `outgoing` together with up to
//    kMaxBatch - 1 more that are queued already (try_recv, never waiting for more) in one send_batch, as
//    long as their bytes stay within the connection's budget (send_budget.hpp: about 50 ms of what the
//    link carries); a lone one goes by send(). The next send starts when it has completed.
//  - A message that has waited in `outgoing` longer than `max_queue_delay` when its turn comes is dropped
//    (told to `on_stale`), and the newer ones behind it go: a slow link sends what is fresh, not a minute
//    of backlog.
//  - Data that waits while the connection makes no progress for `stall_limit` (conn.progress() does not
//    move: the socket takes no bytes and the relay acknowledges none) means the relay has stopped taking
//    data (TCP open, its receive window closed) or the link carries nothing (a black hole): run_duplex
//    ends with SendStalled. Data waits while a send (or the final close()) is in flight, and after it, as
//    at the start (what went out before, a path's handshake), as long as the connection says data is
//    still beneath it (unacknowledged or unsent in the socket). A new send does not restart the limit while
//    data waits (a trickle of sends into a black hole). A send
//    that is merely slow (a slow link, a batch that needs many seconds on it) goes on for as long as the
//    count moves. Progress is read on a tick of a twentieth of the limit and only while data waits, so a
//    send costs no timer work and no system call; a stall is found between one limit and one and a twentieth
//    after the last progress (or, with a count that never moves, after the send started).
// Each wait looks at the sides that are open starting at a random one (select), so none starves the others.
//
// It ends, and says why:
//   WriterClosed  `outgoing` ended (every sender gone, or closed): the send in flight has completed, and
//                 then close() has run to its end, its result ignored. Nothing is received meanwhile.
//   SendFailed    a send or send_batch failed; the connection is broken.
//   SendStalled   data waited with no progress for `stall_limit` (a send or the close() in flight, or
//                 data the connection still holds beneath them).
//   RecvEnded     the peer closed the stream (recv() gave none).
//   RecvFailed    recv() failed.
// A receive or send still in flight when it returns runs on by itself (each owns what it needs); the owner
// destroys the connection next, which ends them at once. run_duplex itself may be cancelled (it then throws
// operation_aborted out of its wait and loses nothing queued); an exception thrown by on_message leaves it
// the same way, with no receive pending.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "base/channel.hpp"
#include "transport/send_budget.hpp"
#include "transport/transport.hpp"

namespace tavik_transport {

enum class DuplexEnd { WriterClosed, SendFailed, SendStalled, RecvEnded, RecvFailed };

// The most messages one send_batch carries.
inline constexpr std::size_t kMaxBatch = 64;

// A message on its way out, with when it was queued (on the steady clock).
struct Outgoing {
    Message message;
    std::chrono::steady_clock::time_point queued;
};

struct DuplexOptions {
    std::chrono::steady_clock::duration stall_limit = kPeerStallLimit;
    std::chrono::steady_clock::duration max_queue_delay = kMaxQueueDelay;
    // Told of each message dropped for its age, on run_duplex's executor; may be empty.
    std::function<void(const Message&)> on_stale;
};

boost::asio::awaitable<DuplexEnd> run_duplex(TransportConnection& conn, tavik_base::Receiver<Outgoing>& outgoing,
                                             std::function<void(Message)> on_message, DuplexOptions options = {});

}  // namespace tavik_transport
