/*
 * Fixes the JSON text of the protocol records and the behaviour of the credentials reader. Writing
 * is compared character for character with expected strings, so a change in key order, spacing or
 * number form shows up. Reading is run over accepted spellings of one value and over refused ones,
 * whose messages must name the problem and its position. The last test checks the random
 * substitution tables.
 */
#include "core/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace tavik_core::types {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Turns the written bytes into a string so that a failed comparison prints readable JSON.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// "first,first+1,...,last": the expected JSON numbers of a run of byte values.
std::string numbers(unsigned first, unsigned last) {
    // numbers(0, 3) gives "0,1,2,3", and first above last gives an empty string. The counter is
    // unsigned rather than a byte, so a run up to 255 ends instead of wrapping to 0.
    std::string s;
    for (unsigned v = first; v <= last; ++v) s += (v == first ? "" : ",") + std::to_string(v);
    return s;
}

TEST(Records, HandshakeIsCompactInDeclarationOrderWithBytesAsNumbers) {
    ClientHandshake h;
    h.session_id.resize(16);
    std::iota(h.session_id.begin(), h.session_id.end(), std::uint8_t{0});
    h.path_id = 3;
    h.eph_public_key.assign(32, 255);
    // One-, two- and three-digit values on both sides of each change of width, up to the largest
    // byte.
    h.obfuscation_params.key = {0, 9, 10, 99, 100, 255};
    h.obfuscation_params.layers = 1;
    h.obfuscation_params.max_padding = 16;
    h.obfuscation_params.function_combo = {5};
    h.obfuscation_params.fn_initor.substitution_table.resize(256);
    std::iota(h.obfuscation_params.fn_initor.substitution_table.begin(),
              h.obfuscation_params.fn_initor.substitution_table.end(), std::uint8_t{0});
    h.obfuscation_params.fn_initor.random_value = 200;
    h.e2e_encrypted_payload = {};
    h.target_server_pubkey_hash.fill(0);
    // A single non-zero byte at the end shows that the array is written to its full length and in
    // index order.
    h.target_server_pubkey_hash[31] = 7;

    const std::string expected =
        "{\"session_id\":[" + numbers(0, 15) + "],\"path_id\":3,\"eph_public_key\":[" +
        "255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,"
        "255,255,255,255,255,255" +
        "],\"obfuscation_params\":{\"key\":[0,9,10,99,100,255],\"layers\":1,\"max_padding\":16,"
        "\"function_combo\":[5],\"fn_initor\":{\"substitution_table\":[" +
        numbers(0, 255) +
        "],\"random_value\":200}},\"e2e_encrypted_payload\":[],\"target_server_pubkey_hash\":["
        "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7]}";
    EXPECT_EQ(text(to_json(h)), expected);
}

TEST(Records, HandshakePayloadEscaping) {
    E2eHandshakePayload p{tavik_base::SecretString("to\"k\\en\n"), "Zürich"};
    EXPECT_EQ(text(to_json(p)), "{\"user_token\":\"to\\\"k\\\\en\\n\",\"desired_region\":\"Zürich\"}");
    EXPECT_EQ(text(to_json(E2eHandshakePayload{})), R"({"user_token":"","desired_region":""})");
}

const char kCredentials[] =
    R"({"server_pub":"c2VydmVy","client_priv":"Y2xpZW50","client_ip":"10.0.0.2","mtu":1420})";

// The length comes from the view, so no terminating zero reaches the parser, and an empty view
// tests the empty packet.
tavik_base::Result<WgCredentialsPayload, tavik_base::json::JsonError> read(std::string_view json) {
    return read_credentials(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Returns void because ASSERT_TRUE needs it. A failed parse ends only this helper, before the
// result is dereferenced, and the calling loop goes on to the next form.
void expect_expected_credentials(std::string_view json) {
    auto r = read(json);
    ASSERT_TRUE(r) << json << ": " << r.error().to_string();
    EXPECT_EQ(r->server_pub, "c2VydmVy");
    EXPECT_EQ(r->client_priv.expose(), "Y2xpZW50");
    EXPECT_EQ(r->client_ip.to_string(), "10.0.0.2");
    EXPECT_EQ(r->mtu, 1420);
}

TEST(Records, CredentialsAcceptedForms) {
    const std::string object = kCredentials;
    // White space may surround the value, fields may come in any order, and an unknown field is
    // skipped along with its nested content. The array form has no names, so its elements must
    // follow declaration order.
    const std::string forms[] = {
        object,
        object + "\n",
        " \t\r\n" + object + " \r\n\t",
        R"({"mtu":1420,"client_ip":"10.0.0.2","extra":[1,{"deep":null}],"client_priv":"Y2xpZW50",)"
        R"("server_pub":"c2VydmVy"})",
        R"(["c2VydmVy","Y2xpZW50","10.0.0.2",1420])",
    };
    for (const auto& json : forms) expect_expected_credentials(json);
}

TEST(Records, CredentialsRefusedForms) {
    struct Case {
        std::string json;
        std::string message_part;
    };
    const Case cases[] = {
        {R"({"server_pub":"a","client_priv":"b","client_ip":"10.0.0.2"})", "missing field `mtu`"},
        {R"({"server_pub":"a","client_priv":"b","client_ip":"10.0.0.2","mtu":70000})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"server_pub":"a","client_priv":"b","client_ip":"10.0.0.2","mtu":-1})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"server_pub":"a","client_priv":"b","client_ip":167772162,"mtu":1})", "expected IPv4 address"},
        {R"({"server_pub":"a","client_priv":"b","client_ip":"10.0.0.256","mtu":1})", "invalid IPv4 address syntax"},
        {R"({"server_pub":"a","client_priv":"b","client_ip":"10.0.0.2","mtu":1,"mtu":2})", "duplicate field `mtu`"},
        {R"(["a","b","10.0.0.2"])", "expected struct WgCredentialsPayload with 4 elements"},
        {R"(["a","b","10.0.0.2",1,5])", "trailing characters"},
        {R"("a string")", "expected struct WgCredentialsPayload"},
        {R"(42)", "expected struct WgCredentialsPayload"},
        {std::string(kCredentials) + "x", "trailing characters"},
        {std::string(kCredentials) + "\n{}", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = read(c.json);
        ASSERT_FALSE(r) << c.json;
        const std::string message = r.error().to_string();
        EXPECT_THAT(message, HasSubstr(c.message_part)) << c.json;
        // MatchesRegex has to match the whole message, so the position must come last with nothing
        // after it.
        EXPECT_THAT(message, ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.json;
    }
    // Column 49 is the closing brace, counted from 1: a missing field is reported where the object
    // ends, not where the field might have stood.
    EXPECT_EQ(read(R"({"client_priv":"b","client_ip":"1.2.3.4","mtu":1})").error().to_string(),
              "missing field `server_pub` at line 1 column 49");
}

TEST(Records, DefaultInitialisersArePermutations) {
    std::vector<std::uint8_t> identity(256);
    std::iota(identity.begin(), identity.end(), std::uint8_t{0});
    // A fair shuffle may by chance leave a table in order, so the test asks only that at least one
    // of the 50 tables differs from the identity.
    bool any_moved = false;
    for (int i = 0; i < 50; ++i) {
        const auto init = FunctionInitializers::make_default();
        ASSERT_EQ(init.substitution_table.size(), 256u);
        auto sorted = init.substitution_table;
        std::sort(sorted.begin(), sorted.end());
        // Equal to 0..255 once sorted means that each byte value occurs exactly once, which is
        // what makes the substitution reversible.
        EXPECT_EQ(sorted, identity);
        any_moved |= init.substitution_table != identity;
    }
    EXPECT_TRUE(any_moved);
}

}  // namespace
}  // namespace tavik_core::types
