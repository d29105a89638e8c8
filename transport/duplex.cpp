#include "transport/duplex.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/interval.hpp"
#include "base/pending_op.hpp"
#include "base/select.hpp"
#include "transport/progress.hpp"

namespace tavik_transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A select source that is looked at only while `open`: closed, it is never ready and parks nothing, so
// select passes over it and whatever it holds stays where it is.
template <typename Source>
struct OnlyWhile {
    using item_type = typename Source::item_type;
    Source& source;
    bool open;

    std::optional<item_type> poll_ready() { return open ? source.poll_ready() : std::nullopt; }
    bool park(const std::shared_ptr<tavik_base::Waker>& w) { return !open || source.park(w); }
    void unpark() {
        if (open) source.unpark();
    }
};

// Sends `batch` as one send_batch. The send is started here, over the batch's buffer, which the coroutine
// then keeps (moving a vector keeps its buffer where it is) until the send has completed.
asio::awaitable<TransportResult<void>> send_owned(TransportConnection& conn, std::vector<Message> batch) {
    auto op = conn.send_batch(batch);
    return [](asio::awaitable<TransportResult<void>> op, std::vector<Message>) -> asio::awaitable<TransportResult<void>> {
        co_return co_await std::move(op);
    }(std::move(op), std::move(batch));
}

}  // namespace

asio::awaitable<DuplexEnd> run_duplex(TransportConnection& conn, tavik_base::Receiver<Outgoing>& outgoing,
                                      std::function<void(Message)> on_message, DuplexOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    // The receive and the send each run on their own beside this loop and keep their results until the
    // loop takes them, so neither waits for the other and neither is ever abandoned midway.
    tavik_base::PendingOp<TransportResult<std::optional<Message>>> incoming;
    incoming.start(ex, conn.recv());
    tavik_base::PendingOp<TransportResult<void>> sending;  // the send in flight, or the final close()
    bool closing = false;  // the writer has ended: the close() is, or was, in flight
    // The connection's progress is read on this tick, and only while data waits (from the start of a send
    // until a reading finds nothing in flight and nothing beneath it): a send costs no timer work and no
    // system call.
    ProgressWatch progress(options.stall_limit);
    // What a batch may hold: the connection's budget as its latest reading told it (send_budget.hpp).
    std::size_t batch_budget = kFirstBeneath;
    // What went out before (a path's handshake) may still wait in the socket: the first tick looks.
    progress.waiting_from(Clock::now());
    tavik_base::Interval stall_check(ex, progress.tick());
    auto start_sending = [&](asio::awaitable<TransportResult<void>> op) {
        sending.start(ex, std::move(op));
        progress.waiting_from(Clock::now());
    };

    for (;;) {
        // The writer is looked at only between sends, so its end is seen once the last send has completed.
        OnlyWhile<tavik_base::Receiver<Outgoing>> writer{outgoing, !closing && !sending.pending()};
        OnlyWhile<decltype(incoming)> reader{incoming, !closing};
        auto ready = co_await tavik_base::select(writer, reader, sending, stall_check);
        switch (ready.index()) {
            case 0: {
                auto& first = std::get<0>(ready);
                if (!first) {
                    closing = true;
                    start_sending(conn.close());
                    break;
                }
                // Only what is queued already: nothing waits to fill a batch. A channel found closed here is
                // reported by a later wait, once this batch has gone. Messages too old to be worth sending
                // are dropped on the way, however many wait; a lone message needs no batch.
                const auto now = Clock::now();
                std::optional<Message> lone;
                std::vector<Message> batch;
                std::size_t bytes = 0;
                auto take = [&](Outgoing item) {
                    if (now - item.queued > options.max_queue_delay) {
                        if (options.on_stale) options.on_stale(item.message);
                        return;
                    }
                    bytes += item.message.size();
                    if (!lone && batch.empty()) {
                        lone = std::move(item.message);
                        return;
                    }
                    if (lone) {
                        batch.reserve(kMaxBatch);
                        batch.push_back(std::move(*lone));
                        lone.reset();
                    }
                    batch.push_back(std::move(item.message));
                };
                take(std::move(*first));
                while ((lone ? 1 : batch.size()) < kMaxBatch && bytes < batch_budget) {
                    auto more = outgoing.try_recv();
                    if (!more) break;
                    take(std::move(*more));
                }
                if (lone) {
                    start_sending(conn.send(std::move(*lone)));
                } else if (!batch.empty()) {
                    start_sending(send_owned(conn, std::move(batch)));
                }
                break;
            }
            case 1: {
                auto& received = std::get<1>(ready);
                if (!received) co_return DuplexEnd::RecvFailed;
                if (!received->has_value()) co_return DuplexEnd::RecvEnded;
                on_message(std::move(**received));
                incoming.start(ex, conn.recv());
                break;
            }
            case 2:
                if (closing) co_return DuplexEnd::WriterClosed;
                if (!std::get<2>(ready)) co_return DuplexEnd::SendFailed;
                break;
            case 3:
                if (progress.waiting()) {
                    const auto reading = co_await conn.progress();
                    if (reading.budget != 0) batch_budget = reading.budget;
                    if (progress.stalled(Clock::now(), reading.count, sending.pending() || reading.waiting)) {
                        co_return DuplexEnd::SendStalled;
                    }
                }
                break;
        }
    }
}

}  // namespace tavik_transport
