#pragma once
// A TUN interface for async tasks: created with an optional name, an IPv4 address, a netmask and an MTU,
// brought up, and split into a read half and a write half that two tasks may use at the same time. Each
// read and each write carries one bare IP packet; the layer hides any per-packet header of the system.
// Dropping the device (or, after a split, both halves) removes the interface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tavik_tun {

struct TunSettings {
    // None lets the system choose the name.
    std::optional<std::string> name;
    tavik_base::Ipv4Addr address;
    tavik_base::Ipv4Addr netmask{{255, 255, 255, 0}};
    // Handed to the system unchanged; a value it refuses makes creation fail.
    std::uint16_t mtu = 1280;
};

namespace detail {
class Descriptor;
}

class TunReadHalf {
  public:
    // One packet into `buf` (a packet longer than `buf` is cut to its size); 0 means end of stream.
    boost::asio::awaitable<tavik_base::Result<std::size_t>> read(std::span<std::uint8_t> buf);

    // Without waiting: a packet, or none when no packet is queued.
    tavik_base::Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf);

  private:
    friend class TunDevice;
    explicit TunReadHalf(std::shared_ptr<detail::Descriptor> d) : d_(std::move(d)) {}
    std::shared_ptr<detail::Descriptor> d_;
};

class TunWriteHalf {
  public:
    // One whole packet; returns the bytes the system took.
    boost::asio::awaitable<tavik_base::Result<std::size_t>> write(std::span<const std::uint8_t> packet);

    // Without waiting: the bytes taken, or none when the system would have to wait.
    tavik_base::Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> packet);

  private:
    friend class TunDevice;
    explicit TunWriteHalf(std::shared_ptr<detail::Descriptor> d) : d_(std::move(d)) {}
    std::shared_ptr<detail::Descriptor> d_;
};

class TunDevice {
  public:
    // Creates the interface, sets address, netmask and MTU, and brings it up. Nothing is left behind on
    // failure; the error carries the system's text.
    static tavik_base::Result<TunDevice> create(const boost::asio::any_io_executor& executor,
                                                const TunSettings& settings);

    TunDevice(TunDevice&&) noexcept;
    TunDevice& operator=(TunDevice&&) noexcept;
    ~TunDevice();

    // The interface name as the system reports it now.
    tavik_base::Result<std::string> name() const;

    // The two halves share the interface; it is removed when both are gone.
    tavik_base::Result<std::pair<TunReadHalf, TunWriteHalf>> split() &&;

  private:
    explicit TunDevice(std::shared_ptr<detail::Descriptor> d);
    std::shared_ptr<detail::Descriptor> d_;
};

}  // namespace tavik_tun
