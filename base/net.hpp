/*
 * Holds addresses as plain values that can be copied, compared and formatted. The two address
 * types keep their octets in network order; IpAddr holds one or the other, and SocketAddr adds a
 * port. Each type's static parse returns either a value or an AddrParseError, and the fmt
 * formatters at the end all go through to_string(), so logged text matches printed text.
 */
#pragma once
// IP addresses and socket addresses in the strict text forms the client reads and writes:
// IPv4 dotted decimal without leading zeros, IPv6 standard text (no brackets, no zone), and socket
// addresses "1.2.3.4:53" / "[::1]:53" (host names are not addresses).

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace tavik_base {

// Tells only which form was asked for; it keeps neither the input nor the position where reading
// stopped.
struct AddrParseError {
    enum class Kind { Ipv4, Ipv6, Ip, Socket, SocketV4, SocketV6 } kind;
    std::string to_string() const;
    bool operator==(const AddrParseError&) const = default;
};

struct Ipv4Addr {
    // The first octet of the text comes first, so the default comparison follows numeric order.
    std::array<std::uint8_t, 4> octets{};

    static Result<Ipv4Addr, AddrParseError> parse(std::string_view text);
    std::uint32_t to_u32() const {
        return std::uint32_t{octets[0]} << 24 | octets[1] << 16 | octets[2] << 8 | octets[3];
    }
    static Ipv4Addr from_u32(std::uint32_t v) {
        return {{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
    }
    std::string to_string() const;
    auto operator<=>(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
    std::array<std::uint8_t, 16> octets{};

    static Result<Ipv6Addr, AddrParseError> parse(std::string_view text);
    // i must be 0 to 7. The high octet comes first: 0x20, 0x01 give 0x2001.
    std::uint16_t segment(int i) const { return static_cast<std::uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]); }
    // Compressed lower-case text (RFC 5952); IPv4-mapped addresses end in dotted decimal.
    std::string to_string() const;
    auto operator<=>(const Ipv6Addr&) const = default;
};

struct IpAddr {
    std::variant<Ipv4Addr, Ipv6Addr> addr;

    IpAddr() = default;
    IpAddr(Ipv4Addr a) : addr(a) {}
    IpAddr(Ipv6Addr a) : addr(a) {}

    static Result<IpAddr, AddrParseError> parse(std::string_view text);
    bool is_v4() const { return addr.index() == 0; }
    // Throws std::bad_variant_access if the address is IPv6, so check is_v4() first; v6() mirrors
    // this.
    const Ipv4Addr& v4() const { return std::get<0>(addr); }
    const Ipv6Addr& v6() const { return std::get<1>(addr); }
    std::string to_string() const;
    auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    static Result<SocketAddr, AddrParseError> parse(std::string_view text);
    // Only "a.b.c.d:port"; refuses IPv6 forms.
    static Result<SocketAddr, AddrParseError> parse_v4(std::string_view text);
    // "1.2.3.4:53" or "[::1]:53".
    std::string to_string() const;
    auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace tavik_base

// The base class supplies parse(), so string format specs such as width and alignment work here
// too.
template <>
struct fmt::formatter<tavik_base::AddrParseError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const tavik_base::AddrParseError& v, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(v.to_string(), ctx);
    }
};

// Use it at global scope, where fmt::formatter can be specialized. The expansion brings its own
// closing semicolon.
#define TAVIK_BASE_TO_STRING_FORMATTER(T)                                     \
    template <>                                                               \
    struct fmt::formatter<T> : fmt::formatter<std::string> {                  \
        template <typename Ctx>                                               \
        auto format(const T& v, Ctx& ctx) const {                             \
            return fmt::formatter<std::string>::format(v.to_string(), ctx);   \
        }                                                                     \
    };

TAVIK_BASE_TO_STRING_FORMATTER(tavik_base::Ipv4Addr)
TAVIK_BASE_TO_STRING_FORMATTER(tavik_base::Ipv6Addr)
TAVIK_BASE_TO_STRING_FORMATTER(tavik_base::IpAddr)
TAVIK_BASE_TO_STRING_FORMATTER(tavik_base::SocketAddr)
