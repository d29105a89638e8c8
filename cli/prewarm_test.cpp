// wg-prewarm through the built tavik-cli, as root, inside a network namespace of the test's own: the
// interface appears configured while the command runs and is gone when it has ended.

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/testing/run_cli.hpp"
#include "transport/testing/test_peers.hpp"
#include "tun/testing/netns.hpp"

namespace {

using tavik_cli::testing::Outcome;
using tavik_tun::testing::NetNs;

class Prewarm : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces and TUN devices)";
        ASSERT_TRUE(ns_.ok()) << "cannot create network namespace " << ns_.name();
    }

    // The program inside the namespace.
    Outcome run(const std::vector<std::string>& args) {
        const int fd = ns_.fd();
        return tavik_cli::testing::run(args, {}, [fd] {
            if (::setns(fd, CLONE_NEWNET) != 0) ::_exit(125);
        });
    }

    // Watches the namespace's links and addresses; returns once the watch is known to be listening.
    std::unique_ptr<tavik_transport::testing::Process> watch() {
        auto monitor = std::make_unique<tavik_transport::testing::Process>(
            std::vector<std::string>{"ip", "-n", ns_.name(), "monitor", "link", "address"});
        // Wait for the event of a change of our own: only then is the watch surely listening.
        for (int i = 0; i < 50; ++i) {
            ns_.ip(i % 2 == 0 ? "link set lo up" : "link set lo down");
            if (monitor->wait_for_line("", std::chrono::milliseconds(100))) {
                ns_.ip("link set lo down");
                while (monitor->wait_for_line("", std::chrono::milliseconds(200))) {
                }
                return monitor;
            }
        }
        ADD_FAILURE() << "ip monitor shows nothing";
        return monitor;
    }

    // Every line the watch prints within `limit` after the last one.
    static std::string lines_of(tavik_transport::testing::Process& monitor,
                                std::chrono::milliseconds limit = std::chrono::seconds(1)) {
        std::string all;
        while (auto line = monitor.wait_for_line("", limit)) all += *line + "\n";
        return all;
    }

    NetNs ns_{"tvpre"};
};

// A log line of the runner's target up to its message: the time stamp, the level and the target.
const std::string kLine = "[0-9T:.Z-]+  INFO tavik_cli::wg_cmd: ";
const std::string kFirstLine =
    kLine + R"(WG-mode prewarm: loading wintun driver via throwaway adapter create\.\.\.\n)";

TEST_F(Prewarm, TheInterfaceExistsConfiguredWhileTheCommandRunsAndIsGoneAfter) {
    const std::string asked = "tp" + std::to_string(::getpid() % 100000);
    struct Case {
        std::vector<std::string> args;
        std::string name;  // what the system calls it
    } cases[] = {
        {{"wg-prewarm", "--wg-tun-name", asked}, asked},
        // A fresh namespace has no TUN interface yet, so the system's first choice is tun0.
        {{"wg-prewarm", "--wg-tun-name", ""}, "tun0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto monitor = watch();
        const Outcome r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::regex log_lines(kFirstLine + kLine +
                                   R"(WG-mode prewarm: driver loaded, adapter created \(will be destroyed on exit\) )"
                                   "name=" + c.name + " create_ms=[0-9]+ total_ms=[0-9]+\n");
        EXPECT_TRUE(std::regex_match(r.out, log_lines)) << r.out;

        // Created, given its address, brought up with MTU 1280, then deleted.
        const std::string events = lines_of(*monitor);
        std::smatch up, deleted;
        const std::string link = "[0-9]+: " + c.name + ": <";
        EXPECT_TRUE(std::regex_search(events, up, std::regex(link + "[^>]*,UP[,>][^\n]* mtu 1280 "))) << events;
        EXPECT_TRUE(std::regex_search(events, std::regex("\n[0-9]+: " + c.name + " +inet 10\\.250\\.250\\.1/24 ")))
            << events;
        EXPECT_TRUE(std::regex_search(events, deleted, std::regex("\nDeleted " + link))) << events;
        if (!up.empty() && !deleted.empty()) {
            EXPECT_LT(up.position(), deleted.position()) << events;
        }
        EXPECT_NE(ns_.ip("link show " + c.name).status, 0) << "the interface is still there";
    }
}

TEST_F(Prewarm, ARefusedNameFailsUnderItsContextWithoutTheSecondLine) {
    for (const char* name : {"name-longer-than-15", "a/b"}) {
        SCOPED_TRACE(name);
        const Outcome r = run({"wg-prewarm", "--wg-tun-name", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(kFirstLine))) << r.out;
        EXPECT_TRUE(r.err.starts_with("Error: prewarm tun creation (need admin / CAP_NET_ADMIN)\n\nCaused by:\n    "))
            << r.err;
    }
    EXPECT_EQ(ns_.ip("-o link show").out.find("tun"), std::string::npos);
}

}  // namespace
