/*
 * Turns text into IP and socket addresses and back. Parsing runs a Cursor over the input: reads
 * for a decimal number and a hex group build the IPv4 and IPv6 reads, which in turn build the
 * socket reads. An address read that fails puts the position back, so its caller can try another
 * form from the same place. The public parse functions go through whole(), which also demands that
 * the input be used up. Printing works from the stored octets alone.
 */
#include "base/net.hpp"

namespace tavik_base {
namespace {

// A small cursor parser; each read either consumes what it matched or leaves the position unchanged.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool done() const { return pos == s.size(); }
    bool eat(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }

    // Decimal number of at most max_digits digits and at most max; a leading zero only as "0" itself
    // when no_leading_zero is set.
    std::optional<std::uint32_t> decimal(std::uint32_t max, std::size_t max_digits, bool no_leading_zero) {
        std::size_t start = pos;
        std::uint64_t v = 0;
        // The digit limit, 3 or 5 here, keeps v far from overflow. A digit still waiting after the
        // limit fails the read below: with a limit of 3, "1000" reads as 100, sees the last 0 and
        // is refused, not split in two.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < max_digits) {
            v = v * 10 + static_cast<std::uint64_t>(s[pos] - '0');
            ++pos;
        }
        std::size_t n = pos - start;
        if (n == 0 || v > max || (no_leading_zero && n > 1 && s[start] == '0') ||
            (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) {
            pos = start;
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    }

    // Stops after four digits and leaves a fifth unread. For "12345::" it returns 0x1234, and
    // ipv6() then fails because it finds '5' where it needs a colon.
    std::optional<std::uint16_t> hex_group() {
        std::size_t start = pos;
        std::uint32_t v = 0;
        while (pos < s.size() && pos - start < 4) {
            char c = s[pos];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++pos;
        }
        if (pos == start) return std::nullopt;
        return static_cast<std::uint16_t>(v);
    }

    std::optional<Ipv4Addr> ipv4() {
        std::size_t start = pos;
        Ipv4Addr a;
        for (int i = 0; i < 4; ++i) {
            if (i > 0 && !eat('.')) {
                pos = start;
                return std::nullopt;
            }
            auto o = decimal(255, 3, true);
            if (!o) {
                pos = start;
                return std::nullopt;
            }
            a.octets[i] = static_cast<std::uint8_t>(*o);
        }
        return a;
    }

    // Reads up to `limit` groups separated by ':'; an IPv4 tail takes two groups. Returns groups read.
    std::size_t groups(std::array<std::uint16_t, 8>& g, std::size_t limit) {
        std::size_t n = 0;
        while (n < limit) {
            // Taken before the separator, so a colon with no group after it is given back. In
            // "1::2" the head reads 1, eats one colon, finds no group and steps back, which leaves
            // both colons for ipv6() to match.
            std::size_t before = pos;
            if (n > 0 && !eat(':')) break;
            if (n + 2 <= limit) {
                std::size_t at = pos;
                if (auto v4 = ipv4()) {
                    g[n] = static_cast<std::uint16_t>(v4->octets[0] << 8 | v4->octets[1]);
                    g[n + 1] = static_cast<std::uint16_t>(v4->octets[2] << 8 | v4->octets[3]);
                    return n + 2;
                }
                pos = at;
            }
            auto h = hex_group();
            if (!h) {
                pos = before;
                break;
            }
            g[n++] = *h;
        }
        return n;
    }

    // Accepts either eight groups with no "::", or fewer groups before a "::" and a possibly empty
    // tail after it.
    std::optional<Ipv6Addr> ipv6() {
        std::size_t start = pos;
        std::array<std::uint16_t, 8> head{}, tail{};
        std::size_t nh = groups(head, 8);
        std::array<std::uint16_t, 8> all{};
        if (nh == 8) {
            all = head;
        } else {
            if (!(eat(':') && eat(':'))) {
                pos = start;
                return std::nullopt;
            }
            // The limit makes "::" stand for at least one zero group. For "1::2:3", nh is 1 and nt
            // is 2: the head fills all[0], the tail all[6] and all[7], and the five groups between
            // stay zero.
            std::size_t nt = groups(tail, 7 - nh);
            for (std::size_t i = 0; i < nh; ++i) all[i] = head[i];
            for (std::size_t i = 0; i < nt; ++i) all[8 - nt + i] = tail[i];
        }
        Ipv6Addr a;
        for (int i = 0; i < 8; ++i) {
            a.octets[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
            a.octets[2 * i + 1] = static_cast<std::uint8_t>(all[i]);
        }
        return a;
    }

    std::optional<std::uint16_t> port() {
        if (!eat(':')) return std::nullopt;
        // Leading zeros are accepted here within the five digits, so ":00053" is port 53.
        auto p = decimal(65535, 5, false);
        if (!p) return std::nullopt;
        return static_cast<std::uint16_t>(*p);
    }

    std::optional<SocketAddr> socket_v4() {
        std::size_t start = pos;
        auto ip = ipv4();
        auto p = ip ? port() : std::nullopt;
        if (!p) {
            // Goes back to the start even when the address was read and only the port is missing.
            pos = start;
            return std::nullopt;
        }
        return SocketAddr{*ip, *p};
    }

    std::optional<SocketAddr> socket_v6() {
        std::size_t start = pos;
        if (eat('[')) {
            if (auto ip = ipv6(); ip && eat(']')) {
                if (auto p = port()) return SocketAddr{*ip, *p};
            }
        }
        pos = start;
        return std::nullopt;
    }
};

template <typename T, typename F>
Result<T, AddrParseError> whole(std::string_view text, AddrParseError::Kind kind, F read) {
    Cursor c{text};
    std::optional<T> v = read(c);
    if (!v || !c.done()) return unexpected(AddrParseError{kind});
    return *v;
}

}  // namespace

std::string AddrParseError::to_string() const {
    switch (kind) {
        case Kind::Ipv4: return "invalid IPv4 address syntax";
        case Kind::Ipv6: return "invalid IPv6 address syntax";
        case Kind::Ip: return "invalid IP address syntax";
        case Kind::Socket: return "invalid socket address syntax";
        case Kind::SocketV4: return "invalid IPv4 socket address syntax";
        case Kind::SocketV6: return "invalid IPv6 socket address syntax";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new Kind has no text.
    return "invalid address syntax";
}

Result<Ipv4Addr, AddrParseError> Ipv4Addr::parse(std::string_view text) {
    return whole<Ipv4Addr>(text, AddrParseError::Kind::Ipv4, [](Cursor& c) { return c.ipv4(); });
}

Result<Ipv6Addr, AddrParseError> Ipv6Addr::parse(std::string_view text) {
    return whole<Ipv6Addr>(text, AddrParseError::Kind::Ipv6, [](Cursor& c) { return c.ipv6(); });
}

Result<IpAddr, AddrParseError> IpAddr::parse(std::string_view text) {
    // No text fits both families, as IPv6 text needs a colon and IPv4 text has none, so the order
    // does not change the result. Both inner errors are dropped for Kind::Ip.
    if (auto v4 = Ipv4Addr::parse(text)) return IpAddr{*v4};
    if (auto v6 = Ipv6Addr::parse(text)) return IpAddr{*v6};
    return unexpected(AddrParseError{AddrParseError::Kind::Ip});
}

Result<SocketAddr, AddrParseError> SocketAddr::parse(std::string_view text) {
    if (auto a = whole<SocketAddr>(text, AddrParseError::Kind::Socket, [](Cursor& c) { return c.socket_v4(); }))
        return a;
    return whole<SocketAddr>(text, AddrParseError::Kind::Socket, [](Cursor& c) { return c.socket_v6(); });
}

Result<SocketAddr, AddrParseError> SocketAddr::parse_v4(std::string_view text) {
    return whole<SocketAddr>(text, AddrParseError::Kind::SocketV4, [](Cursor& c) { return c.socket_v4(); });
}

std::string Ipv4Addr::to_string() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string Ipv6Addr::to_string() const {
    std::array<std::uint16_t, 8> seg;
    for (int i = 0; i < 8; ++i) seg[i] = segment(i);
    bool zero_prefix = seg[0] == 0 && seg[1] == 0 && seg[2] == 0 && seg[3] == 0 && seg[4] == 0;
    if (zero_prefix && seg[5] == 0xffff) {
        return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
    }
    // The longest run of two or more zero groups (the first on a tie) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (seg[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && seg[j] == 0) ++j;
        // Strictly greater keeps the first of equal runs: 1:0:0:2:0:0:3:4 has runs of two at 1 and
        // 4, and best stays 1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as 0, not shortened.
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8;) {
        if (i == best) {
            out += "::";
            i += best_len;
            continue;
        }
        // No colon is added at the start or after "::", whose second colon already separates the
        // next group.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", seg[i]);
        ++i;
    }
    return out;
}

std::string IpAddr::to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.v4().to_string(), port);
    return fmt::format("[{}]:{}", ip.v6().to_string(), port);
}

}  // namespace tavik_base
