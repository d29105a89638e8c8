#pragma once
// One receive kept pending beside a writer: the shape of a relay path's I/O task, in one place.
//
// run_duplex keeps exactly one recv() pending on the connection while the messages queued on `outgoing`
// go out beside it. Each wait looks at the two sides starting at a random one (select), so neither starves
// the other. A message taken from `outgoing` goes out together with up to kMaxBatch - 1 more that are
// already queued (try_recv, never waiting for more) in one send_batch; a lone one goes by send(). Every
// received message is handed to `on_message`, which is awaited before the next recv() starts: while it
// waits nothing is read (back-pressure), though sending goes on.
//
// It ends, and says why:
//   WriterClosed  `outgoing` ended (every sender gone, or closed); close() has run to its end, its result
//                 ignored. The receive still pending then ends with the connection.
//   SendFailed    a send or send_batch failed; the connection is broken.
//   RecvEnded     the peer closed the stream (recv() gave none).
//   RecvFailed    recv() failed.
// A receive is never abandoned while it runs: the one pending when run_duplex returns is left to end on its
// own (the owner destroys the connection next, which ends it at once). run_duplex itself may be cancelled
// (it then throws operation_aborted out of its wait and loses nothing queued); so may on_message.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "base/channel.hpp"
#include "transport/transport.hpp"

namespace tavik_transport {

enum class DuplexEnd { WriterClosed, SendFailed, RecvEnded, RecvFailed };

// The most messages one send_batch carries.
inline constexpr std::size_t kMaxBatch = 64;

boost::asio::awaitable<DuplexEnd> run_duplex(TransportConnection& conn, tavik_base::Receiver<Message>& outgoing,
                                             std::function<boost::asio::awaitable<void>(Message)> on_message);

}  // namespace tavik_transport
