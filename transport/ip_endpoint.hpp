#pragma once
// Socket addresses between the project's form and Asio's, for TCP and UDP endpoints alike. Internal to the
// transport's .cpp files (it pulls in Asio's IP headers).

#include <boost/asio/ip/address.hpp>

#include "base/net.hpp"

namespace tavik_transport::detail {

inline boost::asio::ip::address to_address(const tavik_base::IpAddr& ip) {
    if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4().octets);
    return boost::asio::ip::address_v6(ip.v6().octets);
}

// Endpoint is asio::ip::tcp::endpoint or asio::ip::udp::endpoint.
template <typename Endpoint>
Endpoint to_endpoint(const tavik_base::SocketAddr& addr) {
    return Endpoint(to_address(addr.ip), addr.port);
}

template <typename Endpoint>
tavik_base::SocketAddr from_endpoint(const Endpoint& ep) {
    tavik_base::SocketAddr out;
    out.port = ep.port();
    const auto& a = ep.address();
    if (a.is_v4()) {
        out.ip = tavik_base::Ipv4Addr{a.to_v4().to_bytes()};
    } else {
        out.ip = tavik_base::Ipv6Addr{a.to_v6().to_bytes()};
    }
    return out;
}

}  // namespace tavik_transport::detail
