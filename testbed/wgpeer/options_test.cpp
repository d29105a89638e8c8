/*
 * Checks wgpeer's option parsing from the single helpers up to whole command lines. The helpers
 * for keys and interface addresses are tried with good and bad text, often against exact error
 * messages. The command line tests need a real key file on disk, because parse_command_line reads
 * it, so they share the fixture that writes one and removes it afterwards.
 */
#include "testbed/wgpeer/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavik_testbed::wgpeer {
namespace {

// A key as `wg genkey` prints it, and its bytes.
constexpr const char* kKeyB64 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// Holds one temporary file per test. Writing again in the same test replaces the content under the
// same path, so a single removal at the end is enough.
class KeyFile : public ::testing::Test {
  protected:
    std::string write(const std::string& content) {
        // The process id and the test's name keep tests that run at the same time from sharing a
        // file.
        path_ = std::filesystem::temp_directory_path() /
                ("wgpeer_key_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out. Binary mode keeps "\r\n" as written.
        std::ofstream(path_, std::ios::binary) << content;
        return path_.string();
    }
    void TearDown() override {
        // The path is empty when the test never called write(). A file that is already gone is no
        // error for remove().
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    std::filesystem::path path_;
};

TEST(DecodeKey, Needs32BytesOfStrictBase64) {
    auto ok = decode_key(kKeyB64, "k");
    ASSERT_TRUE(ok);
    // Checking the first and the last byte shows that the order is kept and that the array is
    // filled to its end.
    EXPECT_EQ((*ok)[0], 0xc8);
    EXPECT_EQ((*ok)[31], 0x69);
    // The first two texts are valid base64 of the wrong length: none at all gives 0 bytes, four
    // characters give 3. The others hold a full key spoiled by one detail each: the padding is
    // missing, '-' comes from the URL-safe alphabet, or a line break follows. The last shows that
    // trimming belongs to the file reader, not to decode_key.
    struct Case {
        const char* text;
        const char* message;
    } bad[] = {
        {"", "k must be 32 bytes after base64, not 0"},
        {"AAAA", "k must be 32 bytes after base64, not 3"},
        {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk", "k is not standard base64"},
        {"yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "k is not standard base64"},
        {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n", "k is not standard base64"},
    };
    for (const auto& c : bad) {
        auto r = decode_key(c.text, "k");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST_F(KeyFile, TakesGenkeyOutputWithItsLineBreak) {
    // Each round overwrites the same file, from no line break at all to two of them.
    for (std::string tail : {"", "\n", "\r\n", "\n\n"}) {
        auto key = read_private_key_file(write(std::string(kKeyB64) + tail));
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ((*key)[0], 0xc8);
    }
}

TEST_F(KeyFile, RefusesOtherContentAndMissingFiles) {
    // The final line break is trimmed, so the inner space alone causes the refusal.
    auto inner_space = read_private_key_file(write("yAnz5TF+lXXJte14tji3zlMN q+hd2rYUIgJBgB3fBmk=\n"));
    ASSERT_FALSE(inner_space);
    // A search rather than an exact comparison, since the message also carries the temporary path.
    EXPECT_NE(inner_space.error().message().find("is not standard base64"), std::string::npos);
    auto missing = read_private_key_file("/nonexistent/wgpeer.key");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "cannot read private key file /nonexistent/wgpeer.key: No such file or directory");
}

TEST(InterfaceAddress, PrefixGivesNetmask) {
    // Covers both ends of the prefix range, with /0 as the case the mask shift cannot handle, and
    // /12, whose mask ends inside an octet.
    struct Case {
        const char* text;
        const char* addr;
        const char* mask;
    } ok[] = {{"10.201.0.1/24", "10.201.0.1", "255.255.255.0"},
              {"10.0.0.1/32", "10.0.0.1", "255.255.255.255"},
              {"10.0.0.1/0", "10.0.0.1", "0.0.0.0"},
              {"172.16.5.4/12", "172.16.5.4", "255.240.0.0"}};
    for (const auto& c : ok) {
        auto r = parse_interface_address(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->first.to_string(), c.addr);
        EXPECT_EQ(r->second.to_string(), c.mask);
    }
    // In order: no slash, a prefix above 32, none, a sign, three digits, an address of three
    // parts, a name, and a blank inside the prefix. "-1" is short enough to reach the digit check,
    // while "240" and "2 4" already fail on their length.
    for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/240",
                            "10.0.0/24", "host/24", "10.0.0.1/2 4"}) {
        EXPECT_FALSE(parse_interface_address(bad)) << bad;
    }
}

TEST_F(KeyFile, CommandLineFillsEverySetting) {
    // argv below borrows this string's characters, so it has to outlive both parses.
    const std::string key = write(std::string(kKeyB64) + "\n");
    const char* argv[] = {"wgpeer",
                          "--private-key-file",
                          key.c_str(),
                          "--peer-public-key",
                          kKeyB64,
                          "--peer-endpoint",
                          "10.200.0.2:51820",
                          "--listen-port",
                          "51821",
                          "--address",
                          "10.201.0.1/24",
                          "--mtu",
                          "1380",
                          "--tun-name",
                          "wgp0",
                          "--keepalive",
                          "25"};
    auto o = parse_command_line(std::size(argv), argv);
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->peer_endpoint.to_string(), "10.200.0.2:51820");
    EXPECT_EQ(o->listen_port, 51821);
    EXPECT_EQ(o->address.to_string(), "10.201.0.1");
    EXPECT_EQ(o->netmask.to_string(), "255.255.255.0");
    // 1380 differs from the default of 1420 in PeerOptions, so this proves that the option was
    // taken.
    EXPECT_EQ(o->mtu, 1380);
    EXPECT_EQ(o->tun_name, std::optional<std::string>("wgp0"));
    EXPECT_EQ(o->keepalive, std::optional<std::uint16_t>(25));
    EXPECT_EQ(o->private_key[0], 0xc8);

    // Leaves out the interface name and the keepalive, which must then stay empty rather than
    // become "" or 0, and gives the endpoint as bracketed IPv6.
    const char* minimal[] = {"wgpeer", "--private-key-file", key.c_str(),       "--peer-public-key",
                             kKeyB64,  "--peer-endpoint",    "[fd00::2]:51820", "--listen-port",
                             "1",      "--address",          "10.1.1.1/8",      "--mtu",
                             "1420"};
    auto m = parse_command_line(std::size(minimal), minimal);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_FALSE(m->tun_name);
    EXPECT_FALSE(m->keepalive);
    EXPECT_FALSE(m->peer_endpoint.ip.is_v4());
}

TEST_F(KeyFile, CommandLineProblemsAreUsageErrors) {
    const std::string key = write(std::string(kKeyB64) + "\n");
    // Supplies valid values for the other required options, leaving --peer-endpoint and --address
    // to each case, so that a failure comes from what the case adds or omits.
    auto run = [&](std::vector<const char*> extra) {
        std::vector<const char*> argv = {"wgpeer", "--private-key-file", key.c_str(), "--peer-public-key",
                                         kKeyB64,  "--listen-port",      "51821",     "--mtu",
                                         "1420"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return parse_command_line(static_cast<int>(argv.size()), argv.data());
    };
    // The first and last cases are stopped by CLI11, by the required check and the range check;
    // the middle two pass it and fail in the later decoding. The endpoint is decoded before the
    // address, so the third case needs a valid one to reach the address error.
    struct Case {
        std::vector<const char*> extra;
        const char* expected;
    } cases[] = {
        {{"--address", "10.0.0.1/24"}, "--peer-endpoint is required"},
        {{"--peer-endpoint", "peer.example:1", "--address", "10.0.0.1/24"}, "--peer-endpoint: invalid"},
        {{"--peer-endpoint", "10.0.0.2:1", "--address", "10.0.0.1"}, "invalid interface address"},
        {{"--peer-endpoint", "10.0.0.2:1", "--address", "10.0.0.1/24", "--keepalive", "0"}, "--keepalive"},
    };
    for (const auto& c : cases) {
        auto r = run(c.extra);
        ASSERT_FALSE(r) << c.expected;
        // Only non-zero is asked for, because CLI11 picks its own status while later errors use 2.
        EXPECT_NE(r.error().status, 0);
        EXPECT_NE(r.error().text.find(c.expected), std::string::npos) << r.error().text;
    }
}

}  // namespace
}  // namespace tavik_testbed::wgpeer
