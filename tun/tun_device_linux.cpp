// Linux: /dev/net/tun in TUN mode without the packet-information header, configured with the classic
// interface ioctls on a throw-away datagram socket. The interface is not persistent, so the kernel
// removes it when the last descriptor attached to it closes.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "tun/name_rules.hpp"
#include "tun/tun_device.hpp"

namespace tavik_tun {

using tavik_base::Error;
using tavik_base::Result;

namespace {

std::string sys_text(int err) {
    return std::strerror(err);
}

// Closes a raw descriptor unless it was handed on.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    // A copy would make two guards close the same descriptor number.
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The structure starts zeroed and at most 15 bytes are copied, so the name stays zero-terminated.
ifreq named_ifreq(const char* name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ifr;
}

void set_ipv4(sockaddr& sa, const tavik_base::Ipv4Addr& addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The kernel expects network byte order, so to_u32 has to deliver the address in host order.
    sin.sin_addr.s_addr = htonl(addr.to_u32());
    std::memcpy(&sa, &sin, sizeof sin);
}

// Address, netmask, MTU and the up flag, in that order, on the interface `name`.
Result<void> configure(const char* name, const TunSettings& s) {
    // The socket is just a handle for the ioctls below; it carries no traffic and closes on every
    // return path.
    FdGuard sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return tavik_base::fail("open configuration socket: {}", sys_text(errno));

    ifreq ifr = named_ifreq(name);
    set_ipv4(ifr.ifr_addr, s.address);
    if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) {
        return tavik_base::fail("set address {} on {}: {}", s.address, name, sys_text(errno));
    }
    // Address, netmask, MTU and flags share one union inside ifreq, so each request starts from a
    // fresh structure. The netmask has to follow the address, because setting an address gives it
    // the default mask of its class, /8 for 10.x.x.x.
    ifr = named_ifreq(name);
    set_ipv4(ifr.ifr_netmask, s.netmask);
    if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) {
        return tavik_base::fail("set netmask {} on {}: {}", s.netmask, name, sys_text(errno));
    }
    ifr = named_ifreq(name);
    // No range check happens here: an MTU of 0 travels to the kernel and comes back as "Invalid
    // argument".
    ifr.ifr_mtu = s.mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) {
        return tavik_base::fail("set MTU {} on {}: {}", s.mtu, name, sys_text(errno));
    }
    // SIOCSIFFLAGS replaces the flags as a set, so the current ones are read first and the new
    // bits are added to them.
    ifr = named_ifreq(name);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) {
        return tavik_base::fail("read flags of {}: {}", name, sys_text(errno));
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) {
        return tavik_base::fail("bring up {}: {}", name, sys_text(errno));
    }
    return {};
}

// Asks the kernel through the TUN descriptor on each call, so a later rename of the interface
// shows up in the result.
Result<std::string> interface_name(int fd) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) < 0)
        return tavik_base::fail("read TUN interface name: {}", sys_text(errno));
    return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

}  // namespace

namespace detail {
// Owns one TUN descriptor: the stream_descriptor closes it on destruction. Device and halves hold
// it by shared_ptr, so it closes when the last holder goes.
class Descriptor {
  public:
    Descriptor(const boost::asio::any_io_executor& ex, int fd) : sd(ex, fd) {}
    boost::asio::posix::stream_descriptor sd;
};
}  // namespace detail

Result<TunDevice> TunDevice::create(const boost::asio::any_io_executor& executor,
                                    const TunSettings& settings) {
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (settings.name) {
        // This check has to come before the copy: with at most 15 bytes copied into the zeroed
        // 16-byte field, the terminator survives.
        TAVIK_TRY(check_requested_name(*settings.name));
        std::memcpy(ifr.ifr_name, settings.name->data(), settings.name->size());
    }

    // O_NONBLOCK is what lets try_read and try_write report "would wait" through EAGAIN instead of
    // blocking the thread.
    FdGuard fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return tavik_base::fail("open /dev/net/tun: {}", sys_text(errno));
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
        const std::string asked = settings.name ? fmt::format(" \"{}\"", *settings.name) : "";
        return tavik_base::fail("create TUN interface{}: {}", asked, sys_text(errno));
    }
    // TUNSETIFF writes the final name back into ifr, so this also holds the name the kernel picked
    // when none was asked for.
    const std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    // On failure the guard closes the descriptor, which removes the half-configured interface.
    TAVIK_TRY(configure(name.c_str(), settings));
    // Configuration is done, so ownership of the descriptor moves from the guard to the device.
    return TunDevice(std::make_shared<detail::Descriptor>(executor, fd.release()));
}

TunDevice::TunDevice(std::shared_ptr<detail::Descriptor> d) : d_(std::move(d)) {}
// Moving empties the source's pointer, which is how name() and split() recognise a device that was
// moved from.
TunDevice::TunDevice(TunDevice&&) noexcept = default;
TunDevice& TunDevice::operator=(TunDevice&&) noexcept = default;
TunDevice::~TunDevice() = default;

Result<std::string> TunDevice::name() const {
    if (!d_) return tavik_base::fail("TUN device was split or moved");
    return interface_name(d_->sd.native_handle());
}

Result<std::pair<TunReadHalf, TunWriteHalf>> TunDevice::split() && {
    if (!d_) return tavik_base::fail("TUN device was split or moved");
    // A second descriptor on the same interface gives each half an I/O object of its own, so a read and a
    // write may be in flight from different threads at once.
    FdGuard dup(::fcntl(d_->sd.native_handle(), F_DUPFD_CLOEXEC, 0));
    // d_ is still untouched here, so after this failure the device remains usable.
    if (dup.get() < 0) return tavik_base::fail("duplicate TUN descriptor: {}", sys_text(errno));
    auto writer = std::make_shared<detail::Descriptor>(d_->sd.get_executor(), dup.release());
    // The reader takes the original descriptor and the writer the duplicate. Moving d_ out empties
    // the device, so a second split() or a name() call fails with the text above. The duplicate
    // shares the open file's status flags and is therefore non-blocking as well.
    return std::pair{TunReadHalf(std::move(d_)), TunWriteHalf(std::move(writer))};
}

boost::asio::awaitable<Result<std::size_t>> TunReadHalf::read(std::span<std::uint8_t> buf) {
    // as_tuple delivers the error as a value, so a failed read becomes a Result instead of an
    // exception. The memory behind buf has to stay valid until the coroutine resumes.
    auto [ec, n] = co_await d_->sd.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return tavik_base::fail("TUN read: {}", ec.message());
    co_return n;
}

namespace {

// One non-blocking read or write: the count, none when the call would block, or the system's error.
template <typename Call>
Result<std::optional<std::size_t>> without_waiting(const char* what, Call call) {
    for (;;) {
        const ssize_t n = call();
        // A count of 0 is returned as a value, distinct from the empty optional that stands for
        // "would wait".
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        // A signal interrupted the call before it moved any data, so it is simply repeated.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return tavik_base::fail("{}: {}", what, sys_text(errno));
    }
}

}  // namespace

Result<std::optional<std::size_t>> TunReadHalf::try_read(std::span<std::uint8_t> buf) {
    // Calls the system directly on the descriptor, so no executor has to be running.
    return without_waiting("TUN read",
                           [&] { return ::read(d_->sd.native_handle(), buf.data(), buf.size()); });
}

Result<std::optional<std::size_t>> TunWriteHalf::try_write(std::span<const std::uint8_t> packet) {
    return without_waiting("TUN write",
                           [&] { return ::write(d_->sd.native_handle(), packet.data(), packet.size()); });
}

boost::asio::awaitable<Result<std::size_t>> TunWriteHalf::write(std::span<const std::uint8_t> packet) {
    // Each write to a TUN descriptor is one packet, so a single async_write_some is used; a loop
    // that sent a remainder would inject it as a separate packet.
    auto [ec, n] = co_await d_->sd.async_write_some(boost::asio::buffer(packet.data(), packet.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return tavik_base::fail("TUN write: {}", ec.message());
    co_return n;
}

}  // namespace tavik_tun
