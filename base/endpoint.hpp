#pragma once
// Conversions between the project's socket addresses and Asio's endpoints, for any Asio protocol
// (asio::ip::tcp, asio::ip::udp).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "base/net.hpp"

namespace tavik_base {

template <typename Protocol>
boost::asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddr& addr) {
    namespace ip = boost::asio::ip;
    if (addr.ip.is_v4()) return {ip::address_v4(addr.ip.v4().octets), addr.port};
    return {ip::address_v6(addr.ip.v6().octets), addr.port};
}

template <typename Protocol>
SocketAddr from_endpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
    SocketAddr out;
    out.port = ep.port();
    const auto& a = ep.address();
    if (a.is_v4()) {
        out.ip = Ipv4Addr{a.to_v4().to_bytes()};
    } else {
        out.ip = Ipv6Addr{a.to_v6().to_bytes()};
    }
    return out;
}

}  // namespace tavik_base
