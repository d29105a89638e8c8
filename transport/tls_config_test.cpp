// Pin parsing, error texts, server-name rules and the upgrade target: the parts that need no peer.

#include "transport/tls_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "transport/transport.hpp"
#include "transport/websocket.hpp"

namespace tavik_transport {
namespace {

using tls_config::CertHash;
using tls_config::parse_hash_hex;
using tls_config::ServerName;
using tls_config::TlsConfigError;

// Checks, without opening a connection, how the TLS configuration layer reads its inputs and words
// its results. Most tests walk a table of inputs and expected outcomes: a row that must fail names
// the exact error text, and a row that must succeed names the parsed value. The tests share only
// the constants kHex and kBytes, one hash in text and in binary form, from which the pin-parsing
// tests build their variants. Because texts and enumerator values are compared literally, a change
// of wording or order in the library shows up here.
const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdefFEDCBA9876543210";
// The 32 bytes that kHex spells, so the two must change together. The last eight come from the
// upper-case half: "FE" gives 0xfe and "10" gives 0x10.
const CertHash kBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                         0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                         0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(ParseHashHex, AcceptsEitherCaseAndSurroundingUnicodeWhiteSpace) {
    // White space beyond ASCII counts too: the bytes C2 85 are U+0085 (next line) in UTF-8 and
    // U+2029 is the paragraph separator, so trimming by the C library's isspace on single bytes
    // would not do.
    for (const std::string& text : {kHex, "  " + kHex + "\n", "\t" + kHex + "\r\n",
                                    "\u3000" + kHex + "\u00a0",  // ideographic and no-break spaces
                                    std::string("\xc2\x85") + kHex + "\u2029"}) {
        auto r = parse_hash_hex(text);
        // The error text is evaluated only when the assertion fails, which is the only time r
        // holds an error. The assertion also ends the test before the dereference below.
        ASSERT_TRUE(r) << text << ": " << r.error().to_string();
        EXPECT_EQ(*r, kBytes);
    }
    std::string upper = kHex;
    // std::toupper is defined only for EOF and values that fit unsigned char, hence the cast
    // before the call; it leaves the digits as they are.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*parse_hash_hex(upper), kBytes);
}

TEST(ParseHashHex, RefusesWithExactTexts) {
    // Overwrites pair i, the characters at 2*i and 2*i+1, with two bytes, so the text stays 64
    // bytes long and gets past the length test. For i = 5 positions 10 and 11 change from "55" to
    // "+f", and the error must name offset 5: offsets count bytes of the hash, not characters.
    auto with_pair = [](std::size_t i, const std::string& pair) {
        std::string s = kHex;
        s.replace(2 * i, 2, pair);
        return s;
    };
    // The length is counted after trimming, so three spaces report 0. A sign is no hex digit,
    // although strtol-like parsers would take "+f". A character cut by a pair boundary gets its
    // own text without an offset: 7 + 2 + 55 bytes still make 64, but pair 3 holds only the first
    // half of the character.
    struct Case {
        std::string input;
        std::string text;
    } cases[] = {
        {kHex.substr(0, 63), "invalid TLS config: expected 64 hex chars, got 63"},
        {kHex + "0", "invalid TLS config: expected 64 hex chars, got 65"},
        {"", "invalid TLS config: expected 64 hex chars, got 0"},
        {"   ", "invalid TLS config: expected 64 hex chars, got 0"},
        {with_pair(0, "zz"), "invalid TLS config: invalid hex byte at offset 0"},
        {with_pair(31, "0g"), "invalid TLS config: invalid hex byte at offset 31"},
        {with_pair(5, "+f"), "invalid TLS config: invalid hex byte at offset 5"},
        // A two-byte character filling pair 7 exactly: complete UTF-8, but not hex.
        {with_pair(7, "\u00e9"), "invalid TLS config: invalid hex byte at offset 7"},
        // A two-byte character straddling pairs 3 and 4 (positions 7 and 8).
        {kHex.substr(0, 7) + "\u00e9" + kHex.substr(9), "invalid TLS config: non-utf8 hex"},
        // A three-byte character: 64 bytes in all, so the length test passes and pair 0 fails.
        {"\u20ac" + kHex.substr(3), "invalid TLS config: non-utf8 hex"},
    };
    for (const auto& c : cases) {
        auto r = parse_hash_hex(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind(), TlsConfigError::Kind::Invalid);
        EXPECT_EQ(r.error().to_string(), c.text) << c.input;
    }
}

TEST(TlsConfigError, DisplayTexts) {
    // The part after the prefix is the message of the standard error category, so this expectation
    // depends on the platform's wording for a missing file.
    EXPECT_EQ(TlsConfigError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
              "failed to read file: No such file or directory");
    EXPECT_EQ(TlsConfigError::no_certificates().to_string(), "no certificates found in PEM file");
    EXPECT_EQ(TlsConfigError::no_private_key().to_string(), "no private key found in PEM file");
    EXPECT_EQ(TlsConfigError::invalid("x").to_string(), "invalid TLS config: x");
}

TEST(TransportError, KindsInOrderWithTheirTexts) {
    // The index column pins the numeric value of each kind from 0 to 9, so inserting or reordering
    // enumerators fails here even if every text is still right.
    struct Case {
        TransportError error;
        TransportError::Kind kind;
        int index;
        std::string text;
    } cases[] = {
        {TransportError::connection_failed("refused"), TransportError::Kind::ConnectionFailed, 0,
         "connection failed: refused"},
        {TransportError::connection_closed(), TransportError::Kind::ConnectionClosed, 1, "connection closed"},
        {TransportError::send_failed("s"), TransportError::Kind::SendFailed, 2, "send failed: s"},
        {TransportError::receive_failed("r"), TransportError::Kind::ReceiveFailed, 3, "receive failed: r"},
        {TransportError::tls("invalid dns name"), TransportError::Kind::Tls, 4,
         "TLS error: invalid dns name"},
        {TransportError::quic("q"), TransportError::Kind::Quic, 5, "QUIC error: q"},
        {TransportError::websocket("w"), TransportError::Kind::WebSocket, 6, "WebSocket error: w"},
        {TransportError::probe_timeout(), TransportError::Kind::ProbeTimeout, 7, "probe timeout"},
        {TransportError::all_transports_failed(), TransportError::Kind::AllTransportsFailed, 8,
         "all transports failed"},
        {TransportError::io(std::make_error_code(std::errc::connection_reset)), TransportError::Kind::Io, 9,
         "io error: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.kind), c.index);
        EXPECT_EQ(c.error.to_string(), c.text);
        // The fmt formatter and to_string() must give the same text, since both are compared with
        // the same column.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    EXPECT_EQ(static_cast<int>(TransportType::WebSocket), 2);
}

TEST(Verifiers, DebugFormsAndPinComparison) {
    EXPECT_EQ(tls_config::InsecureVerifier().debug(), "InsecureVerifier");
    // Non-zero values at both ends show that the debug form prints all 32 bytes in order and in
    // decimal: 255, not ff.
    CertHash pin{};
    pin[0] = 1;
    pin[31] = 255;
    EXPECT_EQ(
        tls_config::PinnedCertVerifier(pin).debug(),
        "PinnedCertVerifier { pinned_cert_hash: [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255] }");

    // SHA-256("abc"), the standard test vector.
    const std::uint8_t der[] = {'a', 'b', 'c'};
    // Three bytes are no certificate, so this can pass only if the pinned verifier hashes the
    // leaf's bytes as they stand and does not need to parse them.
    auto abc_pin = *parse_hash_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    tls_config::ServerCertificate cert{
        .leaf_der = der, .intermediates_der = {}, .server_name = "x", .now = {}};
    EXPECT_TRUE(tls_config::PinnedCertVerifier(abc_pin).verify_server_cert(cert));
    // This pin starts with 1 and the digest with 0xba, so the same certificate is refused. The
    // text matters beyond this test: the pinning tests search for it in the error of a failed
    // dial.
    auto refused = tls_config::PinnedCertVerifier(pin).verify_server_cert(cert);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "certificate does not match pinned hash");
    EXPECT_TRUE(tls_config::InsecureVerifier().verify_server_cert(cert));
}

TEST(ClientConfigs, AlpnListsAndVersions) {
    CertHash pin{};
    EXPECT_EQ(tls_config::client_tls_config_pinned(pin)->alpn_protocols(),
              (std::vector<std::string>{"h2", "http/1.1"}));
    // ALPN lists are in order of preference. This variant leaves out h2, so a server cannot select
    // HTTP/2.
    EXPECT_EQ(tls_config::client_tls_config_pinned_http1_only(pin)->alpn_protocols(),
              (std::vector<std::string>{"http/1.1"}));
    EXPECT_EQ(tls_config::client_tls_config_insecure()->alpn_protocols(),
              (std::vector<std::string>{"h2", "http/1.1"}));
    auto versions = tls_config::client_tls_config_insecure()->versions();
    // Stops the test before the two index accesses if the list is shorter than expected.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0], tls_config::ProtocolVersion::Tls13);
    EXPECT_EQ(versions[1], tls_config::ProtocolVersion::Tls12);
    // Each call builds its own objects: nothing is shared between connections' configurations.
    EXPECT_NE(tls_config::chrome_provider(), tls_config::chrome_provider());
    // Both temporaries live until the comparison ends, so unequal pointers mean two separate
    // objects, even though the pin is the same.
    EXPECT_NE(tls_config::client_tls_config_pinned(pin), tls_config::client_tls_config_pinned(pin));
}

TEST(ServerName, DnsNamesIpAddressesAndNeither) {
    struct Case {
        std::string text;
        std::optional<ServerName::Kind> kind;
        // The text the parsed name must hold. It differs from the input for "front.example.",
        // whose trailing dot is dropped. Rows that must be refused leave it out, as the loop never
        // compares it for them.
        std::string sent = {};
    } cases[] = {
        {"relay.example", ServerName::Kind::Dns, "relay.example"},
        {"localhost", ServerName::Kind::Dns, "localhost"},
        {"front.example.", ServerName::Kind::Dns, "front.example"},
        {"a_b.example", ServerName::Kind::Dns, "a_b.example"},
        {"xn--bcher-kva.example", ServerName::Kind::Dns, "xn--bcher-kva.example"},
        {"127.0.0.1", ServerName::Kind::Ip, "127.0.0.1"},
        {"::1", ServerName::Kind::Ip, "::1"},
        {"2001:db8::5", ServerName::Kind::Ip, "2001:db8::5"},
        {"a b", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"a..b", std::nullopt},
        {"-a.example", std::nullopt},
        {"a-.example", std::nullopt},
        {"1.2.3.999", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"[::1]", std::nullopt},
        {"relay.example:443", std::nullopt},
        {std::string(64, 'a') + ".example", std::nullopt},
        {"h\xc3\xa9.example", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = ServerName::parse(c.text);
        // Parsed and expected must agree on having a value, so once the refused rows are skipped
        // below, *c.kind can be read.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->kind, *c.kind) << c.text;
        EXPECT_EQ(parsed->text, c.sent);
    }
}

TEST(UpgradeTarget, UriHostFieldAndRefusals) {
    auto t = websocket::build_upgrade_target("relay.example", 443);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->uri, "wss://relay.example:443/tavik-relay/");
    // The port is part of the URI but not of the host field.
    EXPECT_EQ(t->host_field, "relay.example");
    EXPECT_EQ(t->target, "/tavik-relay/");

    EXPECT_EQ(websocket::build_upgrade_target("10.0.0.1", 8443)->uri, "wss://10.0.0.1:8443/tavik-relay/");
    // An IPv6 address is passed bare and gets its brackets here, in the URI and in the host field
    // alike. That is why "[::1]", already bracketed, is among the refusals below.
    auto v6 = websocket::build_upgrade_target("2001:db8::1", 443);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->uri, "wss://[2001:db8::1]:443/tavik-relay/");
    EXPECT_EQ(v6->host_field, "[2001:db8::1]");

    // Two stages are told apart. Characters a URI cannot hold come first: a space, a line break,
    // which would otherwise start a new header line in the HTTP request, or a percent sign without
    // two hex digits. The others use legal characters but are not a lone host: empty, with a user
    // part, or with a port of their own.
    struct Case {
        std::string host;
        std::string error;
    } refused[] = {
        {"a b", "invalid uri character"},  {"relay\r\nX-Injected: 1", "invalid uri character"},
        {"a%zz", "invalid uri character"}, {"a%4", "invalid uri character"},
        {"", "invalid authority"},         {"user@relay", "invalid authority"},
        {"relay:1", "invalid authority"},  {"[::1]", "invalid authority"},
    };
    for (const auto& c : refused) {
        auto r = websocket::build_upgrade_target(c.host, 443);
        ASSERT_FALSE(r) << c.host;
        EXPECT_EQ(r.error(), c.error) << c.host;
    }
}

}  // namespace
}  // namespace tavik_transport
