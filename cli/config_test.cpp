// The configuration file: every form it may take, every refusal with its exact text and position, the
// server key decoding and the relay conversion.

#include "cli/config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace tavik_cli {
namespace {

using tavik_client::relay_discovery::EndpointTransport;

// The sixteen bytes 00, 11, 22 up to ff, written twice. Neighbouring bytes differ, so a decoder
// that shifted or skipped a byte would show up in the checks on single positions.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// An endpoint in object form that leaves out `sni` and `front_sni`. The conversion test splices it
// into a larger document next to one in array form.
const std::string kEp = R"({"ip":"10.0.0.1","port":443,"transport":"wss","cert_hash":"ab"})";

// Folds success and failure into one text, so a table row needs a single expected string: `ok`, or
// the complete message with its line and column.
std::string outcome(const std::string& doc) {
    auto r = parse_config(doc);
    return r ? std::string("ok") : r.error().message();
}

// `want` is compared in full, so a reworded message or a column that is off by one fails the row.
// A row that expects `ok` shows only that the document was accepted; the values it yields are
// checked in the tests after the table.
struct Case {
    std::string doc;
    std::string want;
};

// clang-format off
const Case kCases[] = {
    // Only the required keys and the credential: every optional key takes its default.
    {R"({"server_public_key":"k","license_key":"L","desired_region":"eu","relays":[]})", "ok"},
    // An unknown key is skipped with its value; a known key twice fails even with equal values.
    {R"({"comment":{"a":[1,2,{"b":null}]},"server_public_key":"k","desired_region":"","relays":[]})", "ok"},
    {R"({"server_public_key":"k","server_public_key":"k","desired_region":"","relays":[]})",
     "duplicate field `server_public_key` at line 1 column 44"},
    // Required keys are tested in table order.
    {R"({"server_public_key":"k"})", "missing field `desired_region` at line 1 column 25"},
    {R"({"desired_region":"eu","relays":[]})", "missing field `server_public_key` at line 1 column 35"},
    // Keys are matched exactly.
    {R"({"Server_public_key":"k","desired_region":"","relays":[]})", "missing field `server_public_key` at line 1 column 57"},
    // Array form: five values read with the defaults after them; one value stops at the region (position 3).
    {R"(["k",null,null,"eu",[]])", "ok"},
    {R"(["k",null,null,"eu",[],"127.0.0.1:9050",3])", "ok"},
    {R"(["k"])", "invalid length 3, expected struct ClientConfigFile with 7 elements at line 1 column 5"},
    {R"(["k",null,null,"eu"])", "invalid length 4, expected struct ClientConfigFile with 7 elements at line 1 column 20"},
    {R"(["k",null,null,"eu",[],"127.0.0.1:9050",3,null])", "trailing characters at line 1 column 43"},
    // Neither object nor array; something after the value.
    {R"("k")", "invalid type: string \"k\", expected struct ClientConfigFile at line 1 column 3"},
    {R"(["k",null,null,"eu",[]] ["k"])", "trailing characters at line 1 column 25"},
    {"{\"server_public_key\":\"k\",\"desired_region\":\"\",\"relays\":[]}\n{}", "trailing characters at line 2 column 1"},
    // Texts must be strings; null only where the table allows it.
    {R"(["k",null,null,null,[]])", "invalid type: null, expected a string at line 1 column 19"},
    {R"(["k",5,null,"eu",[]])", "invalid type: integer `5`, expected a string at line 1 column 6"},
    {R"(["k",null,null,"eu",[],null])", "invalid type: null, expected a string at line 1 column 27"},
    // num_paths: an integer from 0 to 255.
    {R"(["k",null,null,"",[],"a",0])", "ok"},
    {R"(["k",null,null,"",[],"a",255])", "ok"},
    {R"(["k",null,null,"",[],"a",256])", "invalid value: integer `256`, expected u8 at line 1 column 28"},
    {R"(["k",null,null,"",[],"a",-1])", "invalid value: integer `-1`, expected u8 at line 1 column 27"},
    {R"(["k",null,null,"",[],"a",2.5])", "invalid type: floating point `2.5`, expected u8 at line 1 column 28"},
    {R"(["k",null,null,"",[],"a","2"])", "invalid type: string \"2\", expected u8 at line 1 column 28"},
    // Relay entries: region and mgmt_endpoints optional, region null refused, array forms of 3 and 2.
    {R"(["k",null,null,"",[{"id":"r","endpoints":[]}]])", "ok"},
    {R"(["k",null,null,"",[{"id":"r","region":null,"endpoints":[]}]])",
     "invalid type: null, expected a string at line 1 column 42"},
    {R"(["k",null,null,"",[{"region":"x"}]])", "missing field `id` at line 1 column 33"},
    {R"(["k",null,null,"",[{"id":"r"}]])", "missing field `endpoints` at line 1 column 29"},
    {R"(["k",null,null,"",[["r","eu",[]]]])", "ok"},
    {R"(["k",null,null,"",[["r","eu"]]])", "invalid length 2, expected struct RelayEntry with 5 elements at line 1 column 29"},
    {R"(["k",null,null,"",[["r","eu",[],[],null,1]]])", "trailing characters at line 1 column 41"},
    {R"(["k",null,null,"",["r"]])", "invalid type: string \"r\", expected struct RelayEntry at line 1 column 22"},
    {R"(["k",null,null,"",{}])", "invalid type: map, expected a sequence at line 1 column 18"},
    // An endpoint's own rules apply inside a relay entry, with the position in the whole document.
    {R"(["k",null,null,"",[["r","",[["1.2.3.4",70000,"wss",null,null,"h"]]]]])",
     "invalid value: integer `70000`, expected u16 at line 1 column 44"},
    {"{\"server_public_key\":\"k\",\n\"desired_region\":\"\",\n\"relays\":[{\"id\":\"r\",\"endpoints\":[{\"ip\":\"host\"}]}]}",
     "invalid IP address syntax at line 3 column 45"},
};
// clang-format on

TEST(ConfigFile, EveryFormAndRefusal) {
    // `EXPECT_EQ` lets the loop go on after a mismatch, so one run reports every failing row, and
    // the streamed document tells which row it was.
    for (const auto& c : kCases) EXPECT_EQ(outcome(c.doc), c.want) << c.doc;
}

// Covers the three states of an optional secret: key absent, null, and present but empty. The
// first two have to end up as none, the third as a value.
TEST(ConfigFile, DefaultsAndNulls) {
    auto cfg = parse_config(R"({"server_public_key":"k","license_key":"L","desired_region":"eu","relays":[]})");
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->user_token.has_value());
    ASSERT_TRUE(cfg->license_key.has_value());
    EXPECT_EQ(cfg->license_key->expose(), "L");
    EXPECT_EQ(cfg->socks5_addr, "127.0.0.1:1080");
    // The line before pins the literal address; this one ties the field's default to the function,
    // so the two cannot part unnoticed.
    EXPECT_EQ(cfg->socks5_addr, default_socks5_addr());
    EXPECT_EQ(cfg->num_paths, 2);
    EXPECT_TRUE(cfg->relays.empty());

    // null is none; an empty text is present and empty.
    auto nulls = parse_config(R"(["k",null,null,"eu",[]])");
    // A fatal check, because the lines below dereference the result, which is only allowed when it
    // holds a value.
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->user_token.has_value());
    EXPECT_FALSE(nulls->license_key.has_value());
    // An empty text must not collapse into none: `has_value()` stays true and `expose()` returns
    // "". Code that wants a usable token therefore has to look at the text as well.
    auto empties = parse_config(R"({"server_public_key":"k","user_token":"","license_key":"","desired_region":"","relays":[]})");
    ASSERT_TRUE(empties);
    ASSERT_TRUE(empties->user_token.has_value());
    ASSERT_TRUE(empties->license_key.has_value());
    EXPECT_EQ(empties->user_token->expose(), "");
    EXPECT_EQ(empties->license_key->expose(), "");
}

// Pins the position of each of the seven values. Reordering the fields in `json_record` would
// still compile and would leave the object form working, but it would change what an existing
// array-form file means.
TEST(ConfigFile, ArrayFormFillsPositionsInOrder) {
    // `tok` and `lic` differ on purpose, as both fields have the same type and a swap would
    // otherwise go unseen. The two relays mix the forms, the first an array of five values and the
    // second an object with only its required keys, which shows that the form is chosen anew for
    // each value.
    auto cfg = parse_config(R"(["k","tok","lic","eu",[["r1","x",[],[],"cam"],{"id":"r2","endpoints":[]}],"[::1]:9050",7])");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server_public_key, "k");
    EXPECT_EQ(cfg->user_token->expose(), "tok");
    EXPECT_EQ(cfg->license_key->expose(), "lic");
    EXPECT_EQ(cfg->desired_region, "eu");
    // Fatal, since the lines below index both relays.
    ASSERT_EQ(cfg->relays.size(), 2u);
    EXPECT_EQ(cfg->relays[0].id, "r1");
    EXPECT_EQ(cfg->relays[0].region, "x");
    EXPECT_EQ(cfg->relays[0].camouflage_domain, std::optional<std::string>("cam"));
    EXPECT_EQ(cfg->relays[1].id, "r2");
    // The second relay gives no region, so the field keeps its default, an empty text.
    EXPECT_EQ(cfg->relays[1].region, "");
    EXPECT_TRUE(cfg->relays[1].mgmt_endpoints.empty());
    EXPECT_FALSE(cfg->relays[1].camouflage_domain.has_value());
    EXPECT_EQ(cfg->socks5_addr, "[::1]:9050");
    // Seven paths with only two relays is accepted: parsing does not compare the two numbers.
    EXPECT_EQ(cfg->num_paths, 7);
}

// Follows relays from text to the client library's type. `to_relay_infos` fills that type by
// position, and `id` and `region` are both strings, so distinct values in each field are what
// would reveal two of them changing places.
TEST(ConfigFile, RelayEntriesConvertFieldForField) {
    // The raw string is closed and reopened around `kEp`, so the first endpoint is an object and
    // the second an array in the order ip, port, transport, sni, front_sni, cert_hash. The
    // document spans several lines, which JSON allows between values.
    const std::string doc = R"({"server_public_key":"k","desired_region":"","relays":[
        {"id":"a","region":"eu","endpoints":[)" + kEp + R"(,["::1",8443,"grpc","s","f","cd"]],
         "mgmt_endpoints":[["10.0.0.9",9443,null,"pin"]],"camouflage_domain":"cdn.example"},
        ["b","",[],[],null]]})";
    auto cfg = parse_config(doc);
    ASSERT_TRUE(cfg) << cfg.error().message();
    const auto infos = to_relay_infos(cfg->relays);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].id, "a");
    EXPECT_EQ(infos[0].region, "eu");
    ASSERT_EQ(infos[0].endpoints.size(), 2u);
    EXPECT_EQ(infos[0].endpoints[0].ip.to_string(), "10.0.0.1");
    EXPECT_EQ(infos[0].endpoints[0].port, 443);
    EXPECT_EQ(infos[0].endpoints[0].transport, EndpointTransport::Wss);
    EXPECT_EQ(infos[0].endpoints[0].cert_hash, "ab");
    EXPECT_EQ(infos[0].endpoints[1].ip.to_string(), "::1");
    EXPECT_EQ(infos[0].endpoints[1].transport, EndpointTransport::Grpc);
    // `s` and `f` sit in neighbouring positions of the same type; different letters show that
    // neither took the other's place.
    EXPECT_EQ(infos[0].endpoints[1].sni, std::optional<std::string>("s"));
    EXPECT_EQ(infos[0].endpoints[1].front_sni, std::optional<std::string>("f"));
    ASSERT_EQ(infos[0].mgmt_endpoints.size(), 1u);
    EXPECT_EQ(infos[0].mgmt_endpoints[0].port, 9443);
    EXPECT_EQ(infos[0].mgmt_endpoints[0].cert_hash, "pin");
    EXPECT_EQ(infos[0].camouflage_domain, std::optional<std::string>("cdn.example"));
    // Second in the file and second in the result. The order matters because relay i carries path
    // i.
    EXPECT_EQ(infos[1].id, "b");
    EXPECT_TRUE(infos[1].endpoints.empty());
    // No entries give an empty list and not an error.
    EXPECT_TRUE(to_relay_infos({}).empty());
}

// The counterpart of `outcome` for the key decoder: `ok` or the exact message.
std::string decode_outcome(std::string_view text) {
    auto r = hex_decode_32(text);
    return r ? std::string("ok") : r.error().message();
}

// The refusals come in two kinds, told apart by when they happen. A wrong length after trimming is
// reported first, with the count in bytes; only a text of exactly 64 bytes gets as far as the
// check of its digits.
TEST(ServerKeyText, DecodesExactly64HexBytes) {
    // The same 32 bytes as `kKey`, the first half in capitals and the second with the case
    // changing inside each pair, so both digits of a byte are tried in either case.
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AaBbCcDdEeFf";
    struct KeyCase {
        std::string text;
        std::string want;
    };
    // clang-format off
    const KeyCase cases[] = {
        {kKey, "ok"},
        {"  " + kKey + "\n", "ok"},
        {"\t\r\n " + kKey + "\u00a0\u3000\u2028", "ok"},
        {kKey.substr(1), "server_public_key must be 64 hex chars (32 bytes), got 63"},
        {kKey + "0", "server_public_key must be 64 hex chars (32 bytes), got 65"},
        {"", "server_public_key must be 64 hex chars (32 bytes), got 0"},
        {kKey.substr(0, 32) + " " + kKey.substr(33), "invalid digit found in string"},
        {"+" + kKey.substr(1), "invalid digit found in string"},
        {kKey.substr(0, 63) + "-", "invalid digit found in string"},
        {kKey.substr(0, 10) + "g" + kKey.substr(11), "invalid digit found in string"},
        // A two-byte character makes up the 64 bytes: refused at any position, never read past.
        {"\u00e9" + kKey.substr(2), "invalid digit found in string"},
        {kKey.substr(0, 31) + "\u00e9" + kKey.substr(33), "invalid digit found in string"},
        {kKey.substr(0, 62) + "\u00e9", "invalid digit found in string"},
        // A character counts by its bytes: 63 digits and one two-byte character is 65 bytes.
        {kKey.substr(1) + "\u00e9", "server_public_key must be 64 hex chars (32 bytes), got 65"},
        // Non-breaking space inside is not trimmed.
        {kKey.substr(0, 31) + "\u00a0" + kKey.substr(33), "invalid digit found in string"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.text), c.want) << c.text;

    // Equality alone would also hold if both were decoded wrongly in the same way, so four bytes
    // are compared with known values. Byte 10 comes from characters 20 and 21, "aa", and byte 31
    // from the last two, "ff".
    auto lower = hex_decode_32(kKey);
    auto mixed = hex_decode_32(upper);
    ASSERT_TRUE(lower);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ((*lower)[0], 0x00);
    EXPECT_EQ((*lower)[1], 0x11);
    EXPECT_EQ((*lower)[10], 0xaa);
    EXPECT_EQ((*lower)[31], 0xff);
}

// GoogleTest makes a new fixture object for each test, so each one works in a directory of its own
// and no file is left over from another.
class ConfigFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavik-config-test-XXXXXX";
        // `mkdtemp` replaces the six X characters in place with a unique suffix. It therefore
        // needs a writable array and not a pointer to a literal, and `tmpl` holds the real name
        // only after this call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Runs after a failed fatal check in the test body too, so the directory is removed either
    // way.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. The path is returned only after that, so a reader finds the complete contents.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFileOnDisk, ReadsTheWholeFile) {
    // Longer than one read, so the file arrives in several pieces.
    const std::string filler(100000, 'x');
    // The reader's buffer takes 16384 bytes, so 100000 bytes of filler need at least seven reads.
    // The key comes after the filler and arrives intact only if the pieces are joined in order.
    // The line breaks around the object show that white space outside the value is accepted.
    auto path = write("ok.json", "\n  {\"comment\":\"" + filler + "\",\"server_public_key\":\"" + kKey +
                                     "\",\"desired_region\":\"eu\",\"relays\":[]}\r\n");
    auto cfg = read_config_file(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server_public_key, kKey);
}

TEST_F(ConfigFileOnDisk, ReadFailuresCarryOnlyTheReadingErrorsText) {
    // Fails at `open`. Comparing the whole chain with a single entry proves that no path and no
    // extra context was added.
    auto missing = read_config_file(dir_ / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});

    // Linux lets a directory be opened for reading and refuses only the `read`, so this case
    // reaches the second error branch, the one that saves `errno` before closing the file.
    auto directory = read_config_file(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().chain(), std::vector<std::string>{"Is a directory (os error 21)"});

    // 0xe9 starts a three-byte sequence in UTF-8, but a quote follows it. The text is refused
    // before the JSON reader sees it, so the message has no line or column, although required keys
    // are missing too.
    auto latin1 = read_config_file(write("latin1.json", "{\"server_public_key\":\"k\xe9\"}"));
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().chain(), std::vector<std::string>{"stream did not contain valid UTF-8"});

    // Columns count from 1 and start again on each line: two spaces, eleven characters of quoted
    // key, a colon and a space fill columns 1 to 15, so 300 takes 16 to 18 and the error points at
    // its last digit. The bad value is reported before the missing required keys.
    auto bad = read_config_file(write("bad.json", "{\n  \"num_paths\": 300\n}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), std::vector<std::string>{"invalid value: integer `300`, expected u8 at line 2 column 18"});
}

}  // namespace
}  // namespace tavik_cli
