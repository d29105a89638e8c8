/*
 * Tests the seat file parser on plain text and the peer check on real connections. For the latter
 * the fixture listens on a Unix socket and forks children that take on chosen ids before they
 * connect, so the kernel itself records the credentials under test. Two pipes keep parent and
 * child in step: one tells the parent that the peer is ready, the other holds the peer alive until
 * the decision is made. The live tests need root and are skipped otherwise.
 */
#include "helper/peer_check.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "helper/test_support.hpp"

namespace tavik_helper {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;

TEST(SeatFile, ActiveUidIsTheConsoleUser) {
    struct Case {
        std::string contents;
        std::optional<uid_t> uid;
    };
    // The refused values cover an empty number, trailing text, a sign, a number too large for a
    // 32-bit uid_t, and a key that does not start its line.
    const Case cases[] = {
        {"# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2\nUIDS=1000\n", 1000},
        {"ACTIVE_UID=0\n", 0},
        {"ACTIVE_UID=1000", 1000},
        {"ACTIVE=c2\nUIDS=1000\n", std::nullopt},  // nobody active
        {"ACTIVE_UID=\n", std::nullopt},
        {"ACTIVE_UID=10x0\n", std::nullopt},
        {"ACTIVE_UID=-1\n", std::nullopt},
        {"ACTIVE_UID=99999999999\n", std::nullopt},
        {" ACTIVE_UID=1000\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSeatActiveUid(c.contents), c.uid) << c.contents;
}

TEST(SeatFile, NoFileMeansNoConsoleUser) {
    TempDir dir;
    // Asked before the file is written, so this is the missing file; the same path then gives the
    // uid once it exists.
    EXPECT_EQ(consoleUid(dir.file("seat0")), std::nullopt);
    std::ofstream(dir.file("seat0")) << "ACTIVE=c1\nACTIVE_UID=4242\n";
    EXPECT_EQ(consoleUid(dir.file("seat0")), 4242u);
}

// A real listening socket in a private directory; the peers are forked children of the test.
class LivePeer : public testing::Test {
  protected:
    static constexpr gid_t CLIENT_GROUP = 64123;  // needs no entry in /etc/group
    static constexpr uid_t CONSOLE_USER = 65534;

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. The children need root for
        // setgroups, setresgid and setresuid.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users and groups";
        // Peers with other ids must be able to pass through the directory to the socket, and on
        // Linux connecting needs write permission on the socket file, hence the 0777 below.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::chmod(dir.file("s").c_str(), 0777), 0);
        ASSERT_EQ(::listen(listener, 5), 0);
        std::ofstream(dir.file("seat0")) << "ACTIVE=c1\nACTIVE_UID=" << CONSOLE_USER << "\n";
    }
    void TearDown() override {
        // Still -1 when SetUp skipped before opening the socket, since TearDown runs even then.
        if (listener >= 0) ::close(listener);
    }

    // Forks a peer with these ids that connects, then runs `after` (if any) and stays until the check
    // is done. Returns the decision on its connection.
    PeerDecision checkPeer(uid_t uid, gid_t realGid, gid_t effectiveGid, std::vector<gid_t> groups,
                           const std::function<void()>& after = {}) {
        int ready[2], done[2];
        // Close-on-exec matters for `ready`: a peer that execs never reaches its own close, so the
        // exec has to close the write end for it.
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            // The uid goes last: once it is no longer root, the process may not set its groups and
            // gids. _exit leaves without running the destructors and test code the child inherited
            // from the fork.
            if (::setgroups(groups.size(), groups.data()) != 0 ||
                ::setresgid(realGid, effectiveGid, effectiveGid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(2);
            }
            // Opened without close-on-exec, so the connection outlives an exec in `after`.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // The ids are already in place here, and this is the moment whose credentials the
            // check sees. The listen backlog lets connect finish before the parent accepts.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
            if (after) after();  // the ready pipe closes when it execs
            ::close(ready[1]);
            // Blocks until the parent closes its end of `done`, which keeps the pid and its /proc
            // entry in being during the check.
            char c;
            (void)::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn, 0);
        char c;
        // Nothing is ever written to this pipe: a result of 0 is end of file, reached when the
        // child's write end is closed too. That is why the parent had to close its own copy first.
        EXPECT_EQ(::read(ready[0], &c, 1), 0);  // connected, and whatever came after has happened
        ::close(ready[0]);
        // Taken before the check and while the child lives, so a test can show what the peer had
        // become by then.
        peerStatus = slurp("/proc/" + std::to_string(child) + "/status");
        PeerPolicy policy;
        policy.clientGroup = CLIENT_GROUP;
        policy.consoleSeatFile = dir.file("seat0");
        const PeerDecision decision = LinuxPeerCheck(policy).check(conn);
        ::close(done[1]);
        ::close(conn);
        // An exec'd program knows nothing of the `done` pipe and would keep waitpid below waiting
        // until it ended by itself.
        if (after) ::kill(child, SIGKILL);  // it runs something else now
        int status = 0;
        ::waitpid(child, &status, 0);
        // A killed peer has no exit code to test. For the others, 2 means that setting the ids
        // failed and 3 that connecting did.
        if (!after) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        return decision;
    }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    TempDir dir;
    int listener = -1;
    // The initializer uses `dir`, so it must stay declared after it. The struct starts zeroed and
    // one byte less than the path's size is copied, so the path keeps its terminator.
    sockaddr_un address = [this] {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, dir.file("s").c_str(), sizeof a.sun_path - 1);
        return a;
    }();
    std::string peerStatus;  // /proc/<pid>/status of the peer when it was checked
};

TEST_F(LivePeer, NeedsTheClientGroupAsEffectiveGidAndRootOrTheConsoleUser) {
    struct Case {
        const char* what;
        uid_t uid;
        gid_t realGid, effectiveGid;
        std::vector<gid_t> groups;
        std::string refusal;  // empty: allowed
    };
    // Each refused case differs from an allowed one in where the group is held or in who the user
    // is. SO_PEERCRED carries only the effective gid, so holding the group as a supplementary or
    // real gid does not count.
    const Case cases[] = {
        {"console user running the setgid client", CONSOLE_USER, 65534, CLIENT_GROUP, {}, ""},
        {"root running the setgid client", 0, 0, CLIENT_GROUP, {0}, ""},
        {"root without the group", 0, 0, 0, {0}, "connected without the client group 64123"},
        {"console user without the group", CONSOLE_USER, 65534, 65534, {}, "without the client group"},
        {"a member of the group is not the client",
         CONSOLE_USER,
         65534,
         65534,
         {CLIENT_GROUP},
         "without the client group"},
        {"the group as real gid only", CONSOLE_USER, CLIENT_GROUP, 65534, {}, "without the client group"},
        {"another user running the setgid client",
         65533,
         65533,
         CLIENT_GROUP,
         {},
         "neither root nor the console user"},
    };
    for (const auto& c : cases) {
        const PeerDecision d = checkPeer(c.uid, c.realGid, c.effectiveGid, c.groups);
        if (c.refusal.empty()) {
            EXPECT_TRUE(d.allowed) << c.what << ": " << d.reason;
            EXPECT_EQ(d.uid, c.uid) << c.what;  // the user whose accounts the group check then looks up
        } else {
            EXPECT_FALSE(d.allowed) << c.what;
            EXPECT_THAT(d.reason, HasSubstr(c.refusal)) << c.what;
            // The gid in the log text is the effective one: the peer with the client group as its
            // real gid only is logged as gid=65534.
            EXPECT_THAT(d.reason, HasSubstr("uid=" + std::to_string(c.uid) +
                                            " gid=" + std::to_string(c.effectiveGid) + " pid="))
                << c.what;
        }
    }
    // The seat file is read during each check, so rewriting it here is enough. The console user
    // allowed above is now refused, while root needs no seat record.
    std::ofstream(dir.file("seat0"), std::ios::trunc) << "ACTIVE=c1\n";  // nobody at the console
    EXPECT_FALSE(checkPeer(CONSOLE_USER, 65534, CLIENT_GROUP, {}).allowed);
    EXPECT_TRUE(checkPeer(0, 0, CLIENT_GROUP, {0}).allowed);
}

// A program of the user connects and then becomes the setgid client: what counts is what it was when it
// connected, not what it runs when the helper looks.
TEST_F(LivePeer, ExecAfterConnectDoesNotBorrowTheClientsIdentity) {
    // A copy, so that the ownership and mode of the system's own program stay as they are.
    const std::string client = dir.file("client");
    {
        std::ifstream from("/bin/sleep", std::ios::binary);
        std::ofstream to(client, std::ios::binary);
        to << from.rdbuf();
    }
    // The owner is set before the mode because Linux clears the setgid bit of an executable when
    // its owner or group changes.
    ASSERT_EQ(::chown(client.c_str(), 0, CLIENT_GROUP), 0);
    ASSERT_EQ(::chmod(client.c_str(), 02755), 0);
    // Connects with 65534 as both real and effective gid; the client group arrives only with the
    // exec that follows.
    const PeerDecision d = checkPeer(CONSOLE_USER, 65534, 65534, {}, [&client] {
        // Sleeps 30 seconds, to be still running when the check looks; checkPeer kills it
        // afterwards.
        const char* argv[] = {client.c_str(), "30", nullptr};
        ::execv(client.c_str(), const_cast<char* const*>(argv));
        ::_exit(4);
    });
    // The peer did become the client before it was checked.
    EXPECT_THAT(peerStatus, HasSubstr("Gid:\t65534\t" + std::to_string(CLIENT_GROUP) + "\t"));
    EXPECT_FALSE(d.allowed);
    // The log names the client's path as what runs now, and the refusal stands all the same: the
    // path is reported, the recorded gid decides.
    EXPECT_THAT(d.reason, HasSubstr("(now running " + client + "): connected without the client group"));
}

// SO_PEERCRED cannot be read from a pipe, so the check refuses at its first step, before any
// credentials exist to log or compare.
TEST(LinuxPeerCheck, RefusesWhatIsNotASocket) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const PeerDecision d = LinuxPeerCheck(PeerPolicy{}).check(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(d.allowed);
    EXPECT_THAT(d.reason, HasSubstr("peer credentials unavailable"));
}

}  // namespace
}  // namespace tavik_helper
