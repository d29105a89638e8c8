// The runner's steps that need no device: the credentials wait, key decoding, and the dispatch of engine
// results to the uplink channel.
#include "cli/wg_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/encoding.hpp"
#include "base/timeout.hpp"

namespace tavik_cli::wg_cmd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavik_core::types::WgCredentialsPayload;

// The default keys have the length of 32 bytes in padded base64, 43 characters and one "=". The
// tests that use the defaults read back only mtu or client_ip, so the letters never matter there;
// the decoding test passes both keys itself.
WgCredentialsPayload sample_creds(std::string server_pub = std::string(43, 'A') + "=", std::string client_priv = std::string(43, 'B') + "=") {
    WgCredentialsPayload p;
    p.server_pub = std::move(server_pub);
    p.client_priv = tavik_base::SecretString(std::move(client_priv));
    p.client_ip = tavik_base::Ipv4Addr{{10, 7, 0, 2}};
    p.mtu = 1420;
    return p;
}

std::vector<std::string> chain_of(const tavik_base::Error& e) { return e.chain(); }

class Runner : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so no runtime is shared between tests. The
    // std::move turns the result into an rvalue, which lets value() hand over the move-only
    // unique_ptr.
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(2)).value();
};

TEST_F(Runner, CredentialsAlreadyQueuedAreTakenEvenWithAZeroWait) {
    auto [tx, rx] = tavik_base::channel<WgCredentialsPayload>(4);
    // The payload is queued before the wait starts, so a zero wait has to look into the channel
    // before it gives up.
    ASSERT_TRUE(tx.try_send(sample_creds()));
    auto r = rt->block_on(wait_for_credentials(std::move(rx), CredsWait(0)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->mtu, 1420);
    // The receiver is closed once the first payload is taken: later records are refused at once.
    EXPECT_EQ(tx.try_send(sample_creds()).error(), tavik_base::TrySendError::Closed);
}

// Each row gives the whole error chain, outermost text first. The limit shows up in the time-out
// text only; a closed channel gives the same text whatever the wait was.
TEST_F(Runner, CredentialsWaitFailures) {
    struct Case {
        const char* name;
        CredsWait wait;
        bool close_first;
        std::vector<std::string> chain;
    };
    // 2^64-1 seconds do not fit a signed 64-bit count of nanoseconds, so no deadline can be
    // computed from this value. The row that uses it closes the channel first, because otherwise
    // nothing would end the wait.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : std::vector<Case>{
             {"zero wait, nothing queued", CredsWait(0), false,
              {"WG credentials handshake", "timed out after 0ns waiting for WG credentials from server"}},
             {"one second, nothing comes", CredsWait(1), false,
              {"WG credentials handshake", "timed out after 1s waiting for WG credentials from server"}},
             {"closed before any payload", CredsWait(5), true,
              {"WG credentials handshake", "WG credentials channel closed before any payload arrived"}},
             {"no representable deadline, then closed", CredsWait(huge), true,
              {"WG credentials handshake", "WG credentials channel closed before any payload arrived"}},
         }) {
        auto [tx, rx] = tavik_base::channel<WgCredentialsPayload>(4);
        // The optional allows the sender to be destroyed early, which closes the channel. In the
        // other rows it lives to the end of the iteration, so the channel stays open and the clock
        // alone ends the wait.
        std::optional<tavik_base::Sender<WgCredentialsPayload>> sender(std::move(tx));
        if (c.close_first) sender.reset();
        auto r = rt->block_on(wait_for_credentials(std::move(rx), c.wait));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(chain_of(r.error()), c.chain) << c.name;
    }
}

TEST_F(Runner, CredentialsArrivingDuringTheWaitAreTaken) {
    auto [tx, rx] = tavik_base::channel<WgCredentialsPayload>(4);
    auto r = rt->block_on([](auto tx, auto rx) -> asio::awaitable<tavik_base::Result<WgCredentialsPayload>> {
        // The sender is passed as a parameter and not captured: the parameter lives in the
        // coroutine frame, while the lambda object is gone once this statement ends, long before
        // the 30 ms sleep is over.
        tavik_base::spawn(co_await asio::this_coro::executor, [](auto tx) -> asio::awaitable<void> {
            co_await tavik_base::sleep(30ms);
            co_await tx.send(sample_creds());
        }(std::move(tx)));
        // Ten seconds is far above the 30 ms delay, so the payload must end the wait and not the
        // time-out.
        co_return co_await wait_for_credentials(std::move(rx), CredsWait(10));
    }(std::move(tx), std::move(rx)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->client_ip, (tavik_base::Ipv4Addr{{10, 7, 0, 2}}));
}

TEST(WaitDebugForm, WholeSecondsAndBeyondTheClock) {
    // Zero has its own form, "0ns" and not "0s"; the time-out text in the failure table above
    // relies on it.
    EXPECT_EQ(creds_wait_debug(CredsWait(0)), "0ns");
    EXPECT_EQ(creds_wait_debug(CredsWait(30)), "30s");
    // The largest count must come out digit for digit, so it can't pass through a narrower or
    // signed duration on its way to the text.
    EXPECT_EQ(creds_wait_debug(CredsWait(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615s");
}

TEST(DecodeCredentialKeys, StrictBase64AndExactLength) {
    std::vector<std::uint8_t> k32(32);
    // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218. All fit a byte and all differ, so a shifted
    // or reordered decode would not compare equal.
    for (std::size_t i = 0; i < 32; ++i) k32[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string good = tavik_base::base64_encode(k32);
    // 32 bytes encode to 44 characters ending in a single "=". Without it 43 remain, which is no
    // multiple of 4.
    const std::string good_unpadded = good.substr(0, good.size() - 1);
    const std::string url_safe = tavik_base::base64_encode(std::vector<std::uint8_t>(32, 0xfb));  // "+" and "/" heavy
    std::string url = url_safe;
    // Three bytes of 0xfb encode to "+/v7", so the text starts with "+". The swap makes that "-",
    // which is byte 45 at offset 0, as the row below expects.
    for (auto& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    const std::string short16 = tavik_base::base64_encode(std::vector<std::uint8_t>(16, 1));
    struct Case {
        std::string server, client;
        std::vector<std::string> chain;  // empty: success
    };
    // The length of the text is checked before its characters: the line break is reported as
    // length 45, while "%%%%" has a valid length and fails on byte 37. Text that decodes well but
    // to 16 bytes gets the size message, with no decode context around it.
    const std::vector<Case> cases = {
        {good, good, {}},
        {"", good, {"server_pub must be 32 bytes after base64"}},
        {good_unpadded, good, {"decode wg server_pub from credentials", "invalid base64 length 43 (not a multiple of 4)"}},
        {good.substr(0, 20) + "\n" + good.substr(20), good, {"decode wg server_pub from credentials", "invalid base64 length 45 (not a multiple of 4)"}},
        {url, good, {"decode wg server_pub from credentials", "invalid base64 byte 45 at offset 0"}},
        // Both bad: the server key is reported.
        {short16, "%%%%", {"server_pub must be 32 bytes after base64"}},
        {good, short16, {"client_priv must be 32 bytes after base64"}},
        {good, "%%%%", {"decode wg client_priv from credentials", "invalid base64 byte 37 at offset 0"}},
    };
    for (const auto& c : cases) {
        auto r = decode_credential_keys(sample_creds(c.server, c.client));
        if (c.chain.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(std::equal(k32.begin(), k32.end(), r->server_public.begin()));
            EXPECT_TRUE(std::equal(k32.begin(), k32.end(), r->client_private.data()));
        } else {
            ASSERT_FALSE(r) << c.server << " / " << c.client;
            EXPECT_EQ(chain_of(r.error()), c.chain) << c.server << " / " << c.client;
        }
    }
}

TEST_F(Runner, DispatchSendsDatagramsAndReportsEngineErrors) {
    using tavik_wireguard::WgTunnelResult;
    auto [tx, rx] = tavik_base::channel<Datagram>(4);
    std::vector<std::uint8_t> out = {1, 2, 3, 4, 5};
    // Never touched for these kinds.
    std::shared_ptr<LockedTunWrite> no_tun;
    auto run = [&](WgTunnelResult r) {
        // The sender goes in by reference so that one channel serves all the calls. That holds
        // because block_on returns only when the coroutine has finished, while tx and the engine
        // buffer are still alive.
        return rt->block_on([](WgTunnelResult r, std::shared_ptr<LockedTunWrite> w, tavik_base::Sender<Datagram>& tx) -> asio::awaitable<tavik_base::Result<void>> {
            co_return co_await dispatch_tunnel_result(r, w, tx);
        }(r, no_tun, tx));
    };
    EXPECT_TRUE(run(WgTunnelResult::done()));
    // subspan(1, 3) views the bytes 2, 3, 4 in the middle of the buffer. That they are the first
    // datagram received below also shows that the done result before it queued nothing.
    ASSERT_TRUE(run(WgTunnelResult::to_network(std::span<const std::uint8_t>(out).subspan(1, 3))));
    out[2] = 99;  // the channel holds a copy, not a view of the engine's buffer
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Datagram{2, 3, 4}));
    auto err = run(WgTunnelResult::err(tavik_wireguard::WgError::InvalidMac));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "WireGuard engine error: InvalidMac");
    rx.close();
    EXPECT_TRUE(run(WgTunnelResult::to_network(out))) << "a closed uplink drops the datagram, it is not a failure";
}

}  // namespace
}  // namespace tavik_cli::wg_cmd
