#include "transport/duplex.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/pending_op.hpp"
#include "base/select.hpp"

namespace tavik_transport {

namespace asio = boost::asio;

asio::awaitable<DuplexEnd> run_duplex(TransportConnection& conn, tavik_base::Receiver<Message>& outgoing,
                                      std::function<asio::awaitable<void>(Message)> on_message) {
    const auto ex = co_await asio::this_coro::executor;
    // The receive runs on its own beside this loop and keeps its result until the loop takes it, so
    // sending never abandons it.
    tavik_base::PendingOp<TransportResult<std::optional<Message>>> incoming;
    incoming.start(ex, conn.recv());
    std::vector<Message> batch;
    batch.reserve(kMaxBatch);
    for (;;) {
        auto ready = co_await tavik_base::select(outgoing, incoming);
        if (ready.index() == 0) {
            auto& first = std::get<0>(ready);
            if (!first) {
                (void)co_await conn.close();
                co_return DuplexEnd::WriterClosed;
            }
            batch.clear();
            batch.push_back(std::move(*first));
            // Only what is queued already: nothing waits to fill a batch. A channel found closed here is
            // reported by the next wait, after this batch has gone.
            while (batch.size() < kMaxBatch) {
                auto more = outgoing.try_recv();
                if (!more) break;
                batch.push_back(std::move(*more));
            }
            // Not one `?:` with a co_await in each branch: GCC 12 destroys a result it never built there.
            TransportResult<void> sent;
            if (batch.size() == 1) {
                sent = co_await conn.send(std::move(batch.front()));
            } else {
                sent = co_await conn.send_batch(batch);
            }
            if (!sent) co_return DuplexEnd::SendFailed;
            continue;
        }
        auto received = std::move(std::get<1>(ready));
        if (!received) co_return DuplexEnd::RecvFailed;
        if (!received->has_value()) co_return DuplexEnd::RecvEnded;
        co_await on_message(std::move(**received));
        incoming.start(ex, conn.recv());
    }
}

}  // namespace tavik_transport
