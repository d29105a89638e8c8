// The compact writer: exact bytes, escapes, and write-then-read round trips.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "base/json_test_records.hpp"

namespace {

using namespace tavik_json_test;
namespace json = tavik_base::json;

// Each element brings its own trailing comma, so the caller writes the last one itself: 255, then
// zeros(30), then 1 make a 32-element array.
std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0,";
    return s;
}

// Shared by the byte-exact test and the round trip. A value changed here must also change in the
// text NestedRecordWithByteArrays expects.
Handshake sample_handshake() {
    Handshake h;
    h.session_id = {0, 255, 16};
    h.path_id = 3;
    h.eph_public_key = {7};
    h.obfuscation_params.key = {};
    h.obfuscation_params.layers = 1;
    h.obfuscation_params.max_padding = 16;
    // The largest 64-bit value has more digits than a double can hold exactly, so a detour through
    // floating point would show in the output.
    h.obfuscation_params.function_combo = {5, std::numeric_limits<std::uint64_t>::max()};
    h.obfuscation_params.fn_initor.substitution_table = {3, 2, 1};
    h.obfuscation_params.fn_initor.random_value = 200;
    h.e2e_encrypted_payload = {};
    h.target_server_pubkey_hash.fill(0);
    // The two ends differ and neither is zero, so a reversed, shifted or shortened array would not
    // match.
    h.target_server_pubkey_hash[0] = 255;
    h.target_server_pubkey_hash[31] = 1;
    return h;
}

TEST(JsonWrite, NestedRecordWithByteArrays) {
    const std::string want =
        R"({"session_id":[0,255,16],"path_id":3,"eph_public_key":[7],)"
        R"("obfuscation_params":{"key":[],"layers":1,"max_padding":16,"function_combo":[5,18446744073709551615],)"
        R"("fn_initor":{"substitution_table":[3,2,1],"random_value":200}},)"
        R"("e2e_encrypted_payload":[],"target_server_pubkey_hash":[255,)" +
        zeros(30) + "1]}";
    EXPECT_EQ(json::to_string(sample_handshake()), want);
    const auto bytes = json::to_vec(sample_handshake());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
}

TEST(JsonWrite, StringEscapes) {
    // The explicit length is needed because the text holds a NUL, where a plain C string would
    // end. It counts 8 control bytes, a space, 2 bytes and 3 bytes for the non-ASCII characters,
    // the NUL and the z: 16.
    BurnReport b{"q\"b\\c/", std::string("\x01\x1f\b\f\n\r\t\x7f \xC3\xA9\xE2\x82\xAC\0z", 16), std::nullopt};
    // The middle piece is an ordinary literal because DEL and the non-ASCII characters must come
    // out as raw bytes. The slash in the token stays unescaped too.
    EXPECT_EQ(json::to_string(b), std::string(R"({"token":"q\"b\\c/","relay_id":"\u0001\u001f\b\f\n\r\t)") +
                                      "\x7f \xC3\xA9\xE2\x82\xAC" + R"(\u0000z"})");
}

TEST(JsonWrite, OptionalFields) {
    // field(...): none is written as null; field_skip_none(...): the key is left out.
    Endpoint e{*tavik_base::IpAddr::parse("2001:db8::1"), 443, Transport::Grpc, std::nullopt, "front", "ab"};
    EXPECT_EQ(
        json::to_string(e),
        R"({"ip":"2001:db8::1","port":443,"transport":"grpc","sni":null,"front_sni":"front","cert_hash":"ab"})");
    EXPECT_EQ(json::to_string(BurnReport{"t", "r", std::nullopt}), R"({"token":"t","relay_id":"r"})");
    EXPECT_EQ(json::to_string(BurnReport{"t", "r", "dial failed"}),
              R"({"token":"t","relay_id":"r","reason":"dial failed"})");
}

TEST(JsonWrite, EveryValueType) {
    // Members left unset must appear with their defaults, such as port 0, transport "wss" and
    // "preset" for with_default.
    Everything e;
    e.flag = true;
    e.i8 = -128;
    e.i16 = -32768;
    // 2147483648 does not fit a 32-bit int, so the minimum is built by subtraction to keep the
    // whole expression an int.
    e.i32 = -2147483647 - 1;
    e.i64 = std::numeric_limits<std::int64_t>::min();
    e.u8 = 255;
    e.u16 = 65535;
    e.u32 = 4294967295u;
    e.u64 = std::numeric_limits<std::uint64_t>::max();
    e.f64 = -1.5e-7;
    e.text = "t";
    e.secret = tavik_base::SecretString("s3cret");
    e.bytes = {1, 2};
    e.quad = {9, 8, 7, 6};
    // A present zero must be written as 0 and not be taken for an absent value.
    e.maybe = 0;
    e.color = Color::Blue;
    e.colors = {Color::Green, Color::Red};
    e.v4 = *Ipv4Addr::parse("10.0.0.2");
    e.v6 = *Ipv6Addr::parse("::ffff:1.2.3.4");
    e.ip = *IpAddr::parse("fe80::1");
    e.sock = *SocketAddr::parse("[::1]:53");
    e.endpoint.ip = *IpAddr::parse("1.2.3.4");
    e.matrix = {{1, -2}, {}};
    const std::string want =
        R"({"flag":true,"i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808,"u8":255,)"
        R"("u16":65535,"u32":4294967295,"u64":18446744073709551615,"f64":-1.5e-7,"text":"t","secret":"s3cret",)"
        R"("bytes":[1,2],"quad":[9,8,7,6],"maybe":0,"color":"blue","colors":["green","red"],"v4":"10.0.0.2",)"
        R"("v6":"::ffff:1.2.3.4","ip":"fe80::1","sock":"[::1]:53",)"
        R"("endpoint":{"ip":"1.2.3.4","port":0,"transport":"wss","sni":null,"front_sni":null,"cert_hash":""},)"
        R"("matrix":[[1,-2],[]],"with_default":"preset"})";
    const std::string text = json::to_string(e);
    EXPECT_EQ(text, want);

    // And back: the same bytes once more.
    auto back = json::from_str<Everything>(text);
    // ASSERT ends the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(json::to_string(*back), want);
}

TEST(JsonWrite, Doubles) {
    // Several rows sit on either side of a change of layout: 1e15 is written out with ".0" but
    // 1e16 is not, and 1e-5 is still plain while 1e-6 takes an exponent. 5e-324 and
    // 1.7976931348623157e308 are the smallest and largest positive finite doubles. The last two
    // rows give null because Writer::f64 catches them before append_f64.
    const struct {
        double v;
        const char* want;
    } cases[] = {
        {1.5, "1.5"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.2345e-7, "1.2345e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1.2345678901234568e29, "1.2345678901234568e29"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_string(c.v), c.want) << c.v;
}

TEST(JsonWrite, RoundTrips) {
    const Handshake h = sample_handshake();
    const auto bytes = json::to_vec(h);
    auto back = json::from_slice<Handshake>(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, h);

    Config c;
    c.server_public_key = std::string(64, 'a');
    // These values hold a quote, a line break and a non-ASCII letter, so escaping and unescaping
    // are checked against each other.
    c.user_token = "tok\"en";
    c.license_key = tavik_base::SecretString("lic\n");
    c.desired_region = "Zürich";
    Relay r;
    r.id = "r1";
    r.endpoints.push_back({*IpAddr::parse("::1"), 8443, Transport::Wss, "sni", std::nullopt, "h"});
    r.camouflage_domain = "cdn.example";
    // The second relay is almost empty, to show that empty lists and an absent optional survive
    // the trip.
    c.relays = {r, Relay{"r2", "", {}, {}, std::nullopt}};
    c.num_paths = 255;
    auto cb = json::from_str<Config>(json::to_string(c));
    ASSERT_TRUE(cb) << cb.error().to_string();
    EXPECT_EQ(cb->user_token, c.user_token);
    EXPECT_EQ(cb->license_key, c.license_key);
    EXPECT_EQ(cb->desired_region, c.desired_region);
    EXPECT_EQ(cb->relays, c.relays);
    EXPECT_EQ(cb->socks5_addr, c.socks5_addr);
    EXPECT_EQ(cb->num_paths, 255);
    // The checks above skip some members, such as server_public_key; comparing the two texts
    // covers everything the writer emits.
    EXPECT_EQ(json::to_string(*cb), json::to_string(c));
}

TEST(JsonWrite, AppendsToABuffer) {
    // The leading x must survive, because write_to appends to what the buffer already holds. It
    // also puts no separator between two values.
    json::Buffer out = "x";
    json::write_to(out, std::vector<std::uint8_t>{0, 10});
    json::write_to(out, std::optional<Transport>{});
    EXPECT_EQ(std::string(out.data(), out.size()), "x[0,10]null");
}

TEST(JsonWrite, SecretBytesHoldTheSameJson) {
    Everything e;
    e.secret = tavik_base::SecretString(std::string(300, 't'));  // grows the buffer past its first block
    // Comparing with to_string shows that no byte is lost or repeated while the long secret is
    // written.
    const auto bytes = json::to_secret_bytes(e);
    const std::string text = json::to_string(e);
    EXPECT_EQ(std::string(bytes.span().begin(), bytes.span().end()), text);
}

}  // namespace
