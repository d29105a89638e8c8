#pragma once
// A TCP socket whose every write ends a record of its own (MSG_EOR), the next layer of the TLS streams of
// relay paths. Linux appends a write to the unsent segment at the tail of the socket's queue whatever the
// socket's limit on unsent bytes (TCP_NOTSENT_LOWAT), up to a segment of 64 KiB, which a slow link takes
// seconds to send; a segment that ends a record takes nothing more, so each write needs room under the
// limit of its own, and what waits unsent stays within the limit and one write. Elsewhere, a plain socket.
// Heavy (Asio sockets): include it only from .cpp files.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <utility>

namespace tavik_transport::detail {

class RecordSocket {
  public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using lowest_layer_type = socket_type::lowest_layer_type;

    explicit RecordSocket(socket_type socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_send(buffers, kWriteFlags, std::forward<Token>(token));
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return socket_.read_some(buffers, ec);
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return socket_.read_some(buffers);
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return socket_.send(buffers, kWriteFlags, ec);
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return socket_.send(buffers, kWriteFlags);
    }

  private:
#if defined(__linux__)
    static constexpr boost::asio::socket_base::message_flags kWriteFlags =
        boost::asio::socket_base::message_end_of_record;
#else
    static constexpr boost::asio::socket_base::message_flags kWriteFlags = 0;
#endif
    socket_type socket_;
};

}  // namespace tavik_transport::detail
