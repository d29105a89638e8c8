// Relay and endpoint records: every accepted form and every refusal, with its exact text and position.

#include "client/relay_discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_test_records.hpp"

namespace tavik_client::relay_discovery {
namespace {

namespace json = tavik_base::json;
using tavik_json_test::Case;
using tavik_json_test::outcome;

// Each of these names fixes the record type a document is read as, so rows for different types can
// share one table and the loop below calls whichever reader the row holds. A row's last text is
// "ok" for an accepted document, otherwise the complete error text with its position.
const auto ep = outcome<Endpoint>;
const auto mgmt = outcome<MgmtEndpoint>;
const auto eps = outcome<std::vector<Endpoint>>;

// clang-format off
const Case kCases[] = {
    // Object form: unknown keys skipped, optional keys absent or null, keys matched exactly.
    {R"({"ip":"1.2.3.4","port":443,"transport":"wss","cert_hash":"h","added_later":{"x":[1,null]}})", ep, "ok"},
    {R"({"ip":"1.2.3.4","port":443,"transport":"wss","sni":null,"front_sni":null,"cert_hash":"h"})", ep, "ok"},
    {R"({"ip":"1.2.3.4","Port":443,"transport":"wss","cert_hash":"h"})", ep, "missing field `port` at line 1 column 61"},
    {R"({"ip":"1.2.3.4","transport":"wss"})", ep, "missing field `port` at line 1 column 34"},
    {R"({})", mgmt, "missing field `ip` at line 1 column 2"},
    {R"({"ip":"::1","port":1})", mgmt, "missing field `cert_hash` at line 1 column 21"},
    {R"({"port":1,"port":1})", ep, "duplicate field `port` at line 1 column 16"},
    {R"({"sni":"a", "sni" :"a"})", mgmt, "duplicate field `sni` at line 1 column 18"},
    // Array form: every value in table order, optional ones as null.
    {R"(["1.2.3.4",443,"wss",null,null,"h"])", ep, "ok"},
    {R"(["1.2.3.4",443,"wss",null,null])", ep, "invalid length 5, expected struct Endpoint with 6 elements at line 1 column 31"},
    {R"(["1.2.3.4",443,"wss",null,null,"h",1])", ep, "trailing characters at line 1 column 36"},
    {R"(["1.2.3.4",443,null,"pin"])", mgmt, "ok"},
    {R"(["1.2.3.4",443,null])", mgmt, "invalid length 3, expected struct MgmtEndpoint with 4 elements at line 1 column 20"},
    // Neither an object nor an array.
    {R"("1.2.3.4")", ep, "invalid type: string \"1.2.3.4\", expected struct Endpoint at line 1 column 9"},
    {"5", mgmt, "invalid type: integer `5`, expected struct MgmtEndpoint at line 1 column 1"},
    {"null", mgmt, "invalid type: null, expected struct MgmtEndpoint at line 1 column 4"},
    // Ports: 0 to 65535 integers only.
    {R"(["1.2.3.4",0,null,"h"])", mgmt, "ok"},
    {R"(["1.2.3.4",65535,null,"h"])", mgmt, "ok"},
    {R"(["1.2.3.4",65536,null,"h"])", mgmt, "invalid value: integer `65536`, expected u16 at line 1 column 16"},
    {R"(["1.2.3.4",-1,null,"h"])", mgmt, "invalid value: integer `-1`, expected u16 at line 1 column 13"},
    {R"(["1.2.3.4",443.0,null,"h"])", mgmt, "invalid type: floating point `443.0`, expected u16 at line 1 column 16"},
    {R"(["1.2.3.4","443",null,"h"])", mgmt, "invalid type: string \"443\", expected u16 at line 1 column 16"},
    // Addresses: dotted IPv4 or standard IPv6 text, nothing else.
    {R"(["2001:db8::1",443,null,"h"])", mgmt, "ok"},
    {R"(["::ffff:1.2.3.4",443,null,"h"])", mgmt, "ok"},
    {R"(["[::1]",443,null,"h"])", mgmt, "invalid IP address syntax at line 1 column 8"},
    {R"(["1.2.3.4:443",443,null,"h"])", mgmt, "invalid IP address syntax at line 1 column 14"},
    {R"(["10.0.0.01",443,null,"h"])", mgmt, "invalid IP address syntax at line 1 column 12"},
    {R"(["fe80::1%eth0",443,null,"h"])", mgmt, "invalid IP address syntax at line 1 column 15"},
    {R"(["relay.example",443,null,"h"])", mgmt, "invalid IP address syntax at line 1 column 16"},
    {R"([16909060,443,null,"h"])", mgmt, "invalid type: integer `16909060`, expected IP address at line 1 column 9"},
    // Texts: strings, `sni` and `front_sni` also null; `cert_hash` of any form reads.
    {R"(["1.2.3.4",443,"",""])", mgmt, "ok"},
    {R"(["1.2.3.4",443,5,"h"])", mgmt, "invalid type: integer `5`, expected a string at line 1 column 16"},
    {R"(["1.2.3.4",443,null,null])", mgmt, "invalid type: null, expected a string at line 1 column 24"},
    // Transport: exact text, or the one-key object form with null.
    {R"(["1.2.3.4",443,"grpc",null,null,"h"])", ep, "ok"},
    {R"(["1.2.3.4",443,{"grpc":null},null,null,"h"])", ep, "ok"},
    {R"(["1.2.3.4",443,"WSS",null,null,"h"])", ep, "unknown variant `WSS`, expected `wss` or `grpc` at line 1 column 20"},
    {R"(["1.2.3.4",443,"tcp",null,null,"h"])", ep, "unknown variant `tcp`, expected `wss` or `grpc` at line 1 column 20"},
    {R"(["1.2.3.4",443,{"wss":1},null,null,"h"])", ep, "invalid type: integer `1`, expected unit at line 1 column 23"},
    {R"(["1.2.3.4",443,{"wss":null,"grpc":null},null,null,"h"])", ep, "expected value at line 1 column 26"},
    {R"(["1.2.3.4",443,{1:null},null,null,"h"])", ep, "invalid type: integer `1`, expected variant identifier at line 1 column 17"},
    {R"(["1.2.3.4",443,2,null,null,"h"])", ep, "expected value at line 1 column 16"},
    // Inside a larger document the position is the document's.
    {"[\n  [\"1.2.3.4\", 443, \"wss\", null, null, \"h\"],\n  {\"ip\": \"1.2.3.4\",\n   \"port\": 70000}\n]", eps,
     "invalid value: integer `70000`, expected u16 at line 4 column 16"},
};
// clang-format on

TEST(RelayRecords, AcceptanceAndErrorTexts) {
    // A mismatch does not stop the loop, since EXPECT_EQ records the failure and goes on; the
    // document is printed with it because the rows have no names.
    for (const auto& c : kCases) {
        // The comparison is exact, so a change of wording or of column fails the row. In the row
        // with port 65536 the bracket, the quoted address and the comma take columns 1 to 11, the
        // digits columns 12 to 16, and the error is expected at 16, where the number ends.
        EXPECT_EQ(c.read(c.doc), c.want) << "document: " << c.doc;
    }
}

// The first document has its keys out of table order, an unknown key and no optional ones, so
// values must find their members by key; the second is an array, where position alone decides.
TEST(RelayRecords, EndpointValues) {
    auto plain = json::from_str<Endpoint>(
        R"({"cert_hash":"abc","transport":{"grpc":null},"port":0,"ip":"2001:db8::1","future":true})");
    // This must be an ASSERT: it ends the test on a failed read, before the lines below
    // dereference a result that holds no record.
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->ip.to_string(), "2001:db8::1");
    EXPECT_EQ(plain->port, 0);
    // The object form {"grpc":null} must give the same enumerator as the plain text "grpc". Grpc
    // is not the member's default, so this also shows that the value was stored.
    EXPECT_EQ(plain->transport, EndpointTransport::Grpc);
    // An absent key gives no value, which differs from an empty name: only the former selects the
    // address's text form.
    EXPECT_EQ(plain->sni, std::nullopt);
    EXPECT_EQ(plain->front_sni, std::nullopt);
    EXPECT_EQ(plain->cert_hash, "abc");

    // An array carries no keys, so its six values follow the field order in json_record. Swapping
    // two fields of the same type there would still read, but into the wrong members; the
    // different texts for `sni` and `front_sni` make such a swap visible.
    auto named = json::from_str<Endpoint>(R"(["5.6.7.8",8443,"wss","relay.example","cdn.example",""])");
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_EQ(named->ip.to_string(), "5.6.7.8");
    EXPECT_EQ(named->port, 8443);
    EXPECT_EQ(named->transport, EndpointTransport::Wss);
    // An optional equals a plain text only when it holds a value, so this checks presence and
    // content together.
    EXPECT_EQ(named->sni, "relay.example");
    EXPECT_EQ(named->front_sni, "cdn.example");
    EXPECT_EQ(named->cert_hash, "");
}

TEST(RelayRecords, MgmtEndpointValues) {
    auto m = json::from_str<MgmtEndpoint>(R"({"ip":"::1","port":9443,"sni":"","cert_hash":"pin"})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->ip.to_string(), "::1");
    EXPECT_FALSE(m->ip.is_v4());
    EXPECT_EQ(m->port, 9443);
    // An empty `sni` stays a present, empty text; it is not folded into none as null would be.
    EXPECT_EQ(m->sni, std::string());
    EXPECT_EQ(m->cert_hash, "pin");
}

// The printed names are capitalised while the reader matches only the lower-case "wss" and "grpc",
// so a display name cannot be used as a value in a document.
TEST(RelayRecords, DisplayNames) {
    EXPECT_EQ(display_name(EndpointTransport::Wss), "Wss");
    EXPECT_EQ(display_name(EndpointTransport::Grpc), "Grpc");
}

// Edits each kind of storage a relay owns, namely a plain text, an optional text inside a list
// element, the lists themselves and an optional member, and expects the original to keep its
// values.
TEST(RelayRecords, CopyIsDeep) {
    RelayInfo original{"r1", "eu", {}, {}, "cam.example"};
    original.endpoints.push_back(*json::from_str<Endpoint>(R"(["1.2.3.4",443,"wss","s",null,"h"])"));
    original.mgmt_endpoints.push_back(*json::from_str<MgmtEndpoint>(R"(["1.2.3.4",9443,null,"p"])"));
    // Taken after both lists are filled, so the final comparison covers their elements too.
    const RelayInfo snapshot = original;

    RelayInfo copy = original;
    // The defaulted equality goes through every member and list element, so the copy is known to
    // be complete before it is edited.
    EXPECT_EQ(copy, original);
    copy.id += "x";
    // The arrow needs an `sni` that holds a value; the document above gave "s", so the copy now
    // has "s.changed".
    copy.endpoints[0].sni->append(".changed");
    copy.mgmt_endpoints[0].cert_hash = "other";
    // push_back accepts an element of the same vector even when the storage has to grow. The copy
    // ends with two management endpoints, the original with one.
    copy.mgmt_endpoints.push_back(copy.mgmt_endpoints[0]);
    copy.camouflage_domain.reset();
    EXPECT_EQ(original, snapshot);
}

}  // namespace
}  // namespace tavik_client::relay_discovery
