// The typed reader: accepted forms, and every error text with its position.

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/json_test_records.hpp"

namespace {

using namespace tavik_json_test;
namespace json = tavik_base::json;

// A fragment without braces, so a row can put other members before or after it. It holds the three
// Credentials members other than mtu and is 57 bytes long, and columns in the expected texts count
// on that length: in braces alone the closing brace is column 59. Changing a value here shifts
// those columns. It must stay above kCases, because objects in one translation unit are
// initialised in order of definition and the table's initialisers read this string.
const std::string kCreds = R"("server_pub":"s","client_priv":"c","client_ip":"10.0.0.2")";

// clang-format off
const Case kCases[] = {
    // Object form: unknown keys skipped with any well-formed value; order free.
    {R"({"mtu":1420,"extra":{"a":[1,-2.5e3,true,null,{"b":"\u00e9"}]},)" + kCreds + "}", outcome<Credentials>, "ok"},
    {R"({"server_pub":"a","server_pub":"a"})", outcome<Credentials>, "duplicate field `server_pub` at line 1 column 30"},
    {R"({"server_pub":"a","server_pub" :"b"})", outcome<Credentials>, "duplicate field `server_pub` at line 1 column 31"},
    {R"({})", outcome<Credentials>, "missing field `server_pub` at line 1 column 2"},
    {"{" + kCreds + "}", outcome<Credentials>, "missing field `mtu` at line 1 column 59"},
    {R"({"server_pub":"a" ,"x":1})", outcome<Credentials>, "missing field `client_priv` at line 1 column 25"},
    {R"({"\u006dtu":70000})", outcome<Credentials>, "invalid value: integer `70000`, expected u16 at line 1 column 17"},
    {R"({"mtu":1,"\u006dtu":2})", outcome<Credentials>, "duplicate field `mtu` at line 1 column 19"},
    {R"({"Mtu":1,)" + kCreds + "}", outcome<Credentials>, "missing field `mtu` at line 1 column 67"},
    // Array form.
    {R"(["a","b","10.0.0.2",5])", outcome<Credentials>, "ok"},
    {R"(["a","b","10.0.0.2"])", outcome<Credentials>, "invalid length 3, expected struct WgCredentialsPayload with 4 elements at line 1 column 20"},
    {R"([])", outcome<Credentials>, "invalid length 0, expected struct WgCredentialsPayload with 4 elements at line 1 column 2"},
    {R"(["a","b","10.0.0.2",5,6])", outcome<Credentials>, "trailing characters at line 1 column 23"},
    {R"(["a","b","10.0.0.2",5,])", outcome<Credentials>, "trailing comma at line 1 column 23"},
    {R"([])", outcome<TargetServer>, "invalid length 0, expected struct TargetServerWire with 1 element at line 1 column 2"},
    // Neither object nor array.
    {"5", outcome<Credentials>, "invalid type: integer `5`, expected struct WgCredentialsPayload at line 1 column 1"},
    {R"("x")", outcome<Credentials>, "invalid type: string \"x\", expected struct WgCredentialsPayload at line 1 column 3"},
    {"null", outcome<Credentials>, "invalid type: null, expected struct WgCredentialsPayload at line 1 column 4"},
    // Every unexpected form.
    {R"({"server_pub":null})", outcome<Credentials>, "invalid type: null, expected a string at line 1 column 18"},
    {R"({"server_pub":true})", outcome<Credentials>, "invalid type: boolean `true`, expected a string at line 1 column 18"},
    {R"({"server_pub":false})", outcome<Credentials>, "invalid type: boolean `false`, expected a string at line 1 column 19"},
    {R"({"server_pub":5})", outcome<Credentials>, "invalid type: integer `5`, expected a string at line 1 column 15"},
    {R"({"server_pub":-1})", outcome<Credentials>, "invalid type: integer `-1`, expected a string at line 1 column 16"},
    {R"({"server_pub":1.5})", outcome<Credentials>, "invalid type: floating point `1.5`, expected a string at line 1 column 17"},
    {R"({"server_pub":1e20})", outcome<Credentials>, "invalid type: floating point `1e20`, expected a string at line 1 column 18"},
    {R"({"server_pub":-0})", outcome<Credentials>, "invalid type: floating point `-0.0`, expected a string at line 1 column 16"},
    {R"({"server_pub":18446744073709551616})", outcome<Credentials>, "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 34"},
    {R"({"server_pub":[1]})", outcome<Credentials>, "invalid type: sequence, expected a string at line 1 column 14"},
    {R"({"server_pub":{}})", outcome<Credentials>, "invalid type: map, expected a string at line 1 column 14"},
    {R"({"mtu":"a\"b\\c\n\u0001\u00e9\u00a0\u0301"})", outcome<Credentials>, "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\xC3\xA9\\u{a0}\\u{301}\", expected u16 at line 1 column 42"},
    // Integer ranges.
    {R"({"mtu":70000})", outcome<Credentials>, "invalid value: integer `70000`, expected u16 at line 1 column 12"},
    {R"({"mtu":-1})", outcome<Credentials>, "invalid value: integer `-1`, expected u16 at line 1 column 9"},
    {R"({"mtu":1.0})", outcome<Credentials>, "invalid type: floating point `1.0`, expected u16 at line 1 column 10"},
    {"-129", outcome<std::int8_t>, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
    {"128", outcome<std::int8_t>, "invalid value: integer `128`, expected i8 at line 1 column 3"},
    {"-9223372036854775808", outcome<std::int64_t>, "ok"},
    {"9223372036854775808", outcome<std::int64_t>, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
    {"18446744073709551615", outcome<std::uint64_t>, "ok"},
    {"4294967296", outcome<std::uint32_t>, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
    // Addresses.
    {R"({"client_ip":"10.0.0.02"})", outcome<Credentials>, "invalid IPv4 address syntax at line 1 column 24"},
    {R"({"client_ip":10})", outcome<Credentials>, "invalid type: integer `10`, expected IPv4 address at line 1 column 15"},
    {R"({"ip":"[::1]"})", outcome<Endpoint>, "invalid IP address syntax at line 1 column 13"},
    {R"({"ip":"1.2.3.4:80"})", outcome<Endpoint>, "invalid IP address syntax at line 1 column 18"},
    {R"("[::1]:53")", outcome<SocketAddr>, "ok"},
    {R"("localhost:53")", outcome<SocketAddr>, "invalid socket address syntax at line 1 column 14"},
    {"53", outcome<SocketAddr>, "invalid type: integer `53`, expected socket address at line 1 column 2"},
    // Enums: string and one-key object forms.
    {R"({"ip":"::1","port":0,"transport":{"grpc":null},"cert_hash":"x","sni":null})", outcome<Endpoint>, "ok"},
    {R"({"transport":"WSS"})", outcome<Endpoint>, "unknown variant `WSS`, expected `wss` or `grpc` at line 1 column 18"},
    {R"({"transport":{"tcp":null}})", outcome<Endpoint>, "unknown variant `tcp`, expected `wss` or `grpc` at line 1 column 19"},
    {R"("purple")", outcome<Color>, "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 8"},
    {R"({"transport":{"wss":1}})", outcome<Endpoint>, "invalid type: integer `1`, expected unit at line 1 column 21"},
    {R"({"transport":{"wss":null,"grpc":null}})", outcome<Endpoint>, "expected value at line 1 column 24"},
    {R"({"transport":{1:null}})", outcome<Endpoint>, "invalid type: integer `1`, expected variant identifier at line 1 column 15"},
    {R"({"transport":5})", outcome<Endpoint>, "expected value at line 1 column 14"},
    {R"({"transport":{}})", outcome<Endpoint>, "expected value at line 1 column 15"},
    {R"({"wss":null)", outcome<Transport>, "EOF while parsing an object at line 1 column 11"},
    // Fixed-length arrays.
    {"[1,2,3,4]", outcome<std::array<std::uint8_t, 4>>, "ok"},
    {"[1,2,3]", outcome<std::array<std::uint8_t, 4>>, "invalid length 3, expected an array of length 4 at line 1 column 7"},
    {"[1,2,3,4,5]", outcome<std::array<std::uint8_t, 4>>, "trailing characters at line 1 column 10"},
    {"[1,256]", outcome<std::vector<std::uint8_t>>, "invalid value: integer `256`, expected u8 at line 1 column 6"},
    {R"("abc")", outcome<std::vector<std::uint8_t>>, "invalid type: string \"abc\", expected a sequence at line 1 column 5"},
    // Exactly one value, white space around it.
    {" \t\r\n{" + kCreds + R"(,"mtu":1})" + " \n", outcome<Credentials>, "ok"},
    {"{" + kCreds + R"(,"mtu":1} x)", outcome<Credentials>, "trailing characters at line 1 column 69"},
    {"{" + kCreds + R"(,"mtu":1}{})", outcome<Credentials>, "trailing characters at line 1 column 68"},
    {"{" + kCreds + ",\"mtu\":1}\f", outcome<Credentials>, "trailing characters at line 1 column 68"},
    // Syntax errors.
    {"", outcome<Credentials>, "EOF while parsing a value at line 1 column 0"},
    {"{", outcome<Credentials>, "EOF while parsing an object at line 1 column 1"},
    {R"({"a")", outcome<Credentials>, "EOF while parsing an object at line 1 column 4"},
    {R"({"a":)", outcome<Credentials>, "EOF while parsing a value at line 1 column 5"},
    {R"({"a":1)", outcome<Credentials>, "EOF while parsing an object at line 1 column 6"},
    {R"({"a":[1)", outcome<Credentials>, "EOF while parsing a list at line 1 column 7"},
    {R"({"a" 1})", outcome<Credentials>, "expected `:` at line 1 column 6"},
    {R"({"a":1 "b":2})", outcome<Credentials>, "expected `,` or `}` at line 1 column 8"},
    {R"({"a":[1 2]})", outcome<Credentials>, "expected `,` or `]` at line 1 column 9"},
    {R"({,})", outcome<Credentials>, "key must be a string at line 1 column 2"},
    {R"({"a":1,})", outcome<Credentials>, "trailing comma at line 1 column 8"},
    {R"({"a":[1,]})", outcome<Credentials>, "expected value at line 1 column 9"},
    {R"({"a":tru})", outcome<Credentials>, "expected ident at line 1 column 9"},
    {R"({"a":01})", outcome<Credentials>, "invalid number at line 1 column 7"},
    {R"({"a":1.})", outcome<Credentials>, "invalid number at line 1 column 8"},
    {R"({"a":-x})", outcome<Credentials>, "invalid number at line 1 column 7"},
    {R"({"mtu":1e400})", outcome<Credentials>, "number out of range at line 1 column 12"},
    {R"({"server_pub":"\x"})", outcome<Credentials>, "invalid escape at line 1 column 17"},
    {R"({"server_pub":"\uZZZZ"})", outcome<Credentials>, "invalid escape at line 1 column 18"},
    {R"({"server_pub":"\udc00"})", outcome<Credentials>, "lone leading surrogate in hex escape at line 1 column 21"},
    {R"({"server_pub":"\ud800"})", outcome<Credentials>, "unexpected end of hex escape at line 1 column 22"},
    {R"({"server_pub":"\ud83d\ude00"})", outcome<Credentials>, "missing field `client_priv` at line 1 column 29"},
    {"{\"server_pub\":\"a\tb\"}", outcome<Credentials>, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
    {"{\"x\":\"a\tb\"}", outcome<Credentials>, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
    {R"({"server_pub":"abc)", outcome<Credentials>, "EOF while parsing a string at line 1 column 18"},
    // Invalid UTF-8 inside a string that is read (a skipped string is only checked for its syntax).
    {"{\"server_pub\":\"\xff\"}", outcome<Credentials>, "invalid unicode code point at line 1 column 17"},
    {"{\"server_pub\":\"\xc0\xaf\"}", outcome<Credentials>, "invalid unicode code point at line 1 column 18"},
    {"{\"server_pub\":\"\xed\xa0\x80\"}", outcome<Credentials>, "invalid unicode code point at line 1 column 19"},
    {"{\"server_pub\":\"\xf4\x90\x80\x80\"}", outcome<Credentials>, "invalid unicode code point at line 1 column 20"},
    {"{\"k\xff\":1}", outcome<Credentials>, "invalid unicode code point at line 1 column 5"},
    {"{\"x\":\"\xff\"," + kCreds + ",\"mtu\":1}", outcome<Credentials>, "ok"},
    {"{\"server_pub\":\xff}", outcome<Credentials>, "expected value at line 1 column 15"},
};
// clang-format on

TEST(JsonRead, ErrorTable) {
    // Each row carries its own reading function, so one loop serves different target types. The
    // columns follow how far the reader had consumed: a bad scalar is reported at its last byte,
    // so `{"mtu":70000}` gives 12, the final digit. A list where a string is wanted gives 14, the
    // colon, although the bracket is byte 15. A missing field is reported at the closing brace.
    for (const auto& c : kCases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // document tells which row failed.
        EXPECT_EQ(c.read(c.doc), c.want) << "document: " << c.doc;
    }
}

// The table checks outcomes as text, so a value stored in the wrong member would still read as
// "ok" there. This test looks at the members themselves, once through the object form and once
// through the array form.
TEST(JsonRead, CredentialsValues) {
    auto r = json::from_str<Credentials>(
        R"({"mtu":1420,"client_ip":"10.0.0.2","server_pub":"p\u0041","client_priv":"k"})");
    // ASSERT is needed here because the lines below dereference the result, which holds no value
    // after a failed read.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->server_pub, "pA");
    EXPECT_EQ(r->client_priv, "k");
    EXPECT_EQ(r->client_ip.to_string(), "10.0.0.2");
    EXPECT_EQ(r->mtu, 1420);

    // The positions are server_pub, client_priv, client_ip, mtu. 65535 is the largest u16, so it
    // must still be accepted, and the newline after the list counts as white space, not as
    // trailing characters.
    const std::string bytes = R"(["a","b","192.168.1.9",65535])"
                              "\n";
    // The span only views the bytes, so the string is a named local that outlives the call. The
    // cast is needed because std::string stores char while this entry point takes unsigned bytes.
    auto a = json::from_slice<Credentials>(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->client_ip.to_string(), "192.168.1.9");
    EXPECT_EQ(a->mtu, 65535);
}

// An optional member has three cases to keep apart: key absent, key present with null, and key
// present with a value. The first two give nullopt; an empty string is a value.
TEST(JsonRead, OptionalsAbsentOrNullAreNone) {
    // The parse result is dereferenced without a check, which holds because the literal is a valid
    // IPv4 address. The two nullopt entries are sni and front_sni, which come before cert_hash in
    // member order.
    const Endpoint want{
        IpAddr(*Ipv4Addr::parse("1.2.3.4")), 443, Transport::Wss, std::nullopt, std::nullopt, "h"};
    // The documents differ in form but must give the same value: optional keys left out, the same
    // keys set to null, and the array form, which has to write null in both optional positions to
    // reach cert_hash. The last one also spells the enum as a one-key object.
    for (const char* doc :
         {R"({"ip":"1.2.3.4","port":443,"transport":"wss","cert_hash":"h"})",
          R"({"ip":"1.2.3.4","port":443,"transport":"wss","cert_hash":"h","sni":null,"front_sni":null})",
          R"(["1.2.3.4",443,{"wss":null},null,null,"h"])"}) {
        auto r = json::from_str<Endpoint>(doc);
        ASSERT_TRUE(r) << doc << ": " << r.error().to_string();
        // Comparing the whole record also catches a member that was filled when it should have
        // stayed empty.
        EXPECT_EQ(*r, want) << doc;
    }
    // A std::optional member with field(...) is still positional in the array form.
    EXPECT_EQ(outcome<Endpoint>(R"(["1.2.3.4",443,"wss"])"),
              "invalid length 3, expected struct Endpoint with 6 elements at line 1 column 21");
    // Present values are kept, even empty ones.
    auto s = json::from_str<Endpoint>(
        R"({"ip":"::1","port":0,"transport":"grpc","cert_hash":"","sni":"","front_sni":"f"})");
    ASSERT_TRUE(s);
    // An empty string must not collapse into none, so the expected value is an engaged optional
    // holding "".
    EXPECT_EQ(s->sni, std::optional<std::string>(""));
    EXPECT_EQ(s->front_sni, std::optional<std::string>("f"));
    EXPECT_EQ(s->transport, Transport::Grpc);
    EXPECT_EQ(s->ip.to_string(), "::1");
}

// Covers defaults at two levels, in the top record and in the relay records inside its list, and
// then checks that a value given in the document wins over the default.
TEST(JsonRead, DefaultsForAbsentKeys) {
    auto r = json::from_str<Config>(
        R"({"server_public_key":"k","license_key":"lic","desired_region":"","relays":[{"id":"r1","endpoints":[]}]})");
    ASSERT_TRUE(r) << r.error().to_string();
    // No user_token key appears in this document, so the member stays none without an error.
    EXPECT_EQ(r->user_token, std::nullopt);
    // The presence check is an ASSERT because the next line reaches through the optional to call
    // expose().
    ASSERT_TRUE(r->license_key.has_value());
    EXPECT_EQ(r->license_key->expose(), "lic");
    // Neither socks5_addr nor num_paths is in the document, so this value and the 2 below come
    // from the record's defaults. Changing those defaults means changing these expectations.
    EXPECT_EQ(r->socks5_addr, "127.0.0.1:1080");
    EXPECT_EQ(r->num_paths, 2);
    // The size is asserted first because the lines below index element 0, and operator[] on a
    // vector does no bounds check.
    ASSERT_EQ(r->relays.size(), 1u);
    EXPECT_EQ(r->relays[0].region, "");
    EXPECT_TRUE(r->relays[0].mgmt_endpoints.empty());
    EXPECT_EQ(r->relays[0].camouflage_domain, std::nullopt);

    // An explicit 0 must survive although the default is 2, so a default may depend on the key
    // being absent and not on the value being zero. In the same way an empty user_token stays
    // present while a null license_key becomes none.
    auto t = json::from_str<Config>(
        R"({"server_public_key":"k","user_token":"","license_key":null,"desired_region":"eu","relays":[],"num_paths":0})");
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->user_token, std::optional<std::string>(""));
    EXPECT_FALSE(t->license_key.has_value());
    EXPECT_EQ(t->num_paths, 0);

    // Array form: trailing defaulted positions may be left out; the first required one missing is named
    // by its position.
    auto a = json::from_str<Config>(R"(["k",null,null,"eu",[["r1","",[]]]])");
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->num_paths, 2);
    EXPECT_EQ(a->relays.at(0).id, "r1");
}

// Having a default excuses a field from being present, not from being well formed: num_paths may
// be left out, but null, a fraction or a number beyond u8 is an error.
TEST(JsonRead, DefaultedFieldErrors) {
    // The prefix stops just inside the open relays list, at byte 57, so each row closes the list
    // itself. With `],"num_paths":256}` the digits fall on columns 72 to 74, which gives the
    // reported 74.
    const std::string head = R"({"server_public_key":"k","desired_region":"eu","relays":[)";
    // The members are owning strings because several documents are built by concatenation, and a
    // view of such a temporary would dangle once the array is initialised.
    const struct {
        std::string doc;
        std::string want;
    } cases[] = {
        {head + R"(],"num_paths":256})", "invalid value: integer `256`, expected u8 at line 1 column 74"},
        {head + R"(],"num_paths":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 73"},
        {head + R"(],"num_paths":2.5})",
         "invalid type: floating point `2.5`, expected u8 at line 1 column 74"},
        {head + R"(],"num_paths":null})", "invalid type: null, expected u8 at line 1 column 75"},
        {head + R"({"id":"r","region":null,"endpoints":[]}]})",
         "invalid type: null, expected a string at line 1 column 80"},
        {head + R"(["r",""]]})",
         "invalid length 2, expected struct RelayEntry with 5 elements at line 1 column 65"},
        {R"({"server_public_key":"k"})", "missing field `desired_region` at line 1 column 25"},
        {R"(["k"])", "invalid length 3, expected struct ClientConfigFile with 7 elements at line 1 column 5"},
        {R"(["k",null,null,"",[],"a",1,2])", "trailing characters at line 1 column 28"},
    };
    // The length in an error is the index of the first required position that is missing, not the
    // number of elements written. `["k"]` has one element, but positions 1 and 2 may be absent, so
    // the reader gets as far as desired_region at index 3 and reports length 3.
    for (const auto& c : cases) EXPECT_EQ(outcome<Config>(c.doc), c.want) << c.doc;
}

// Checks that the line count goes up and the column starts again at each LF, for errors inside a
// value, at a closing brace, after the value and at the end of input.
TEST(JsonRead, PositionsOnAMultiLineDocument) {
    // Lines are counted by LF only; a CR is one more byte of its line.
    const std::string doc =
        "{\n"
        "  \"server_pub\": \"a\",\n"
        "  \"client_priv\": \"b\",\r\n"
        "  \"client_ip\": \"10.0.0.2\",\n"
        "  \"mtu\": 70000\n"
        "}\n";
    EXPECT_EQ(outcome<Credentials>(doc), "invalid value: integer `70000`, expected u16 at line 5 column 14");

    const std::string missing =
        "{\n"
        "  \"server_pub\": \"a\",\n"
        "  \"client_ip\": \"10.0.0.2\"\n"
        "}";
    // The missing field is only known once the object closes, so the position is that of the
    // brace, not of the place where the key might have stood.
    EXPECT_EQ(outcome<Credentials>(missing), "missing field `client_priv` at line 4 column 1");

    const std::string trailing = "[\"a\", \"b\",\n \"10.0.0.2\", 1]\n\n  ]";
    EXPECT_EQ(outcome<Credentials>(trailing), "trailing characters at line 4 column 3");

    const std::string eof = "{\n  \"server_pub\": \"a\",\n";
    EXPECT_EQ(outcome<Credentials>(eof), "EOF while parsing a value at line 3 column 0");
}

// Each level adds two containers, an object and the list under its key, so the document has 2 *
// depth of them. Depth 1 gives `{"c":[]}`; the innermost list is empty. The opening part of a
// level is 6 bytes, which the columns in NestingLimit rely on.
std::string nested_trees(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"c":[)";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
}

TEST(JsonRead, NestingLimit) {
    // 63 records each holding a list: 126 open containers read fine; the 128th is refused where it opens.
    EXPECT_EQ(outcome<Tree>(nested_trees(63)), "ok");
    // Level 64 opens containers 127 and 128, and the second of these is the last byte of its
    // 6-byte opening: 64 * 6 = 384.
    EXPECT_EQ(outcome<Tree>(nested_trees(64)), "recursion limit exceeded at line 1 column 384");
    // The same column at a far greater depth shows that reading stops at the limit, so the depth
    // of the input does not decide how deep the reader recurses.
    EXPECT_EQ(outcome<Tree>(nested_trees(100000)), "recursion limit exceeded at line 1 column 384");
}

// The nesting limit applies to values that are read into a type, not to those being skipped.
// 100000 containers lie far beyond it, so the skipping code must not fail on them or use up the
// stack.
TEST(JsonRead, DeepValuesUnderUnknownKeysAreSkipped) {
    std::string deep;
    // Even steps open a list and odd steps an object. The last step is 99999, so the text ends in
    // `{"k":` and a value has to follow.
    for (int i = 0; i < 100000; ++i) deep += i % 2 ? "{\"k\":" : "[";
    std::string closing;
    // The closers are built from the innermost level outwards; the same parity test with the index
    // running down pairs each one with its opener.
    for (int i = 100000 - 1; i >= 0; --i) closing += i % 2 ? "}" : "]";
    EXPECT_EQ(outcome<Credentials>("{\"x\":" + deep + "1" + closing + "," + kCreds + ",\"mtu\":1}"), "ok");
    // Unclosed, it still fails cleanly at the end of the input.
    std::string doc = "{\"x\":" + deep;
    // The input ends after a colon, so a value is what the reader was waiting for. The document
    // contains no LF, so its length is also the column.
    EXPECT_EQ(outcome<Credentials>(doc),
              "EOF while parsing a value at line 1 column " + std::to_string(doc.size()));
}

TEST(JsonRead, Numbers) {
    // A failed read becomes -12345.0, a number that no expectation below uses, so failure shows up
    // as a mismatch instead of a dereferenced error.
    auto f = [](std::string_view doc) {
        auto r = json::from_str<double>(doc);
        return r ? *r : -12345.0;
    };
    EXPECT_EQ(f("0"), 0.0);
    EXPECT_EQ(f("-1"), -1.0);
    EXPECT_EQ(f("1.5"), 1.5);
    EXPECT_EQ(f("1E2"), 100.0);
    EXPECT_EQ(f("2.5e-3"), 2.5e-3);
    EXPECT_EQ(f("1e308"), 1e308);
    // The integer is too large for 64 bits and has more digits than a double can hold, so the
    // result is the rounded double.
    EXPECT_EQ(f("123456789012345678901234567890"), 1.2345678901234568e29);
    // A magnitude too small for a double becomes zero without an error, while one too large, such
    // as 2e308 below, is refused. The largest finite double is about 1.8e308.
    EXPECT_EQ(f("1e-400"), 0.0);
    EXPECT_EQ(outcome<double>("2e308"), "number out of range at line 1 column 5");
    EXPECT_EQ(outcome<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
    EXPECT_EQ(outcome<double>("1.e5"), "invalid number at line 1 column 3");
    // Input that stops in the middle of a number is an end-of-input error, while a wrong byte in
    // the same place, as in `1e+x`, is an invalid number at that byte.
    EXPECT_EQ(outcome<double>("1e"), "EOF while parsing a value at line 1 column 2");
    EXPECT_EQ(outcome<double>("1e+x"), "invalid number at line 1 column 4");
    EXPECT_EQ(outcome<double>("-"), "EOF while parsing a value at line 1 column 1");
    // A skipped number is checked for syntax only: no range.
    EXPECT_EQ(outcome<Credentials>("{\"x\":1e999," + kCreds + ",\"mtu\":1}"), "ok");
}

TEST(JsonRead, StringEscapes) {
    // The raw literal passes the backslashes through untouched, so the decoding is done by the
    // reader and not by the C++ compiler.
    auto r = json::from_str<std::string>(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    auto nul = json::from_str<std::string>(R"("a\u0000b")");
    ASSERT_TRUE(nul);
    // The length is passed explicitly because building a string from the literal alone would stop
    // at the NUL and compare against "a".
    EXPECT_EQ(*nul, std::string("a\0b", 3));
}

// The JSON error keeps its message, line and column apart. When it turns into the general error
// the position has to move into the message text, or callers further up would lose it.
TEST(JsonRead, ErrorConvertsToTheGeneralError) {
    auto read = [](std::string_view doc) -> tavik_base::Result<std::uint16_t> {
        // On failure the macro returns from the lambda, whose result type carries the general
        // error, so the conversion happens on this line.
        Credentials c = TAVIK_TRY(json::from_str<Credentials>(doc));
        return c.mtu;
    };
    auto r = read(R"({"mtu":70000})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid value: integer `70000`, expected u16 at line 1 column 12");
    auto e = json::from_str<Credentials>("[]");
    ASSERT_FALSE(e);
    // Here the message has no "at line" part, because the position is held in the two fields
    // checked below.
    EXPECT_EQ(e.error().message, "invalid length 0, expected struct WgCredentialsPayload with 4 elements");
    EXPECT_EQ(e.error().line, 1u);
    EXPECT_EQ(e.error().column, 2u);
}

// A value type of its own, read through a codec specialisation as the header describes.
struct Hostname {
    std::string name;
    // Rejects the empty string and any string containing a space, and applies no other host name
    // rule. The text given to fail is what the user sees, with the position added by the JSON
    // reader.
    static tavik_base::Result<Hostname, tavik_base::Error> parse(std::string_view s) {
        if (s.empty() || s.find(' ') != std::string_view::npos) return tavik_base::fail("invalid host name");
        return Hostname{std::string(s)};
    }
    std::string to_string() const { return name; }
};

struct Upstream {
    Hostname host;
    std::uint16_t port = 0;
};
// The argument carries only a type and no data. Because Upstream is its template argument,
// argument-dependent lookup searches this namespace too, so the function belongs beside the
// struct.
inline auto json_record(std::type_identity<Upstream>) {
    return json::record<Upstream>("Upstream", json::field("host", &Upstream::host),
                                  json::field("port", &Upstream::port));
}

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, so that namespace is closed
// above and reopened below. It must also come before the first code that would instantiate this
// codec.
template <>
struct tavik_base::json::Codec<Hostname> {
    // The last argument is the wording for a value of the wrong type: the number 7 gives "expected
    // host name". A string that parse refuses gives the message from parse instead.
    static bool read(Reader& r, Hostname& out) { return read_from_str(r, out, "host name"); }
    // Writes the same text form that read accepts, so a value can make the round trip.
    static void write(Writer& w, const Hostname& v) { w.string(v.to_string()); }
};

namespace {

// Reads the custom type as a member of a record, writes it back to the same text, and then checks
// both failures. The refused string "a b" is reported at its closing quote, column 13, and the
// number at its digit, column 9.
TEST(JsonRead, CustomCodec) {
    auto r = json::from_str<Upstream>(R"({"host":"dns.example","port":53})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->host.name, "dns.example");
    EXPECT_EQ(json::to_string(*r), R"({"host":"dns.example","port":53})");
    EXPECT_EQ(outcome<Upstream>(R"({"host":"a b","port":53})"), "invalid host name at line 1 column 13");
    EXPECT_EQ(outcome<Upstream>(R"({"host":7,"port":53})"),
              "invalid type: integer `7`, expected host name at line 1 column 9");
}

}  // namespace
