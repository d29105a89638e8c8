#include "helper/peer_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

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
    EXPECT_EQ(consoleUid(dir.file("seat0")), std::nullopt);
    std::ofstream(dir.file("seat0")) << "ACTIVE=c1\nACTIVE_UID=4242\n";
    EXPECT_EQ(consoleUid(dir.file("seat0")), 4242u);
}

// The executable rules on real files: ownership and modes need root to set up.
TEST(ExecutableRefusal, AllowsOnlyListedRootOwnedFilesNobodyElseCanWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const std::string app = dir.file("app");
    std::ofstream(app) << "#!/bin/sh\n";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        std::vector<std::string> allowed;
        std::string refusal;  // empty: allowed
    };
    const Case cases[] = {
        {"listed, 0755, root", 0755, 0, {dir.file("other"), app}, ""},
        {"listed through a link in the list", 0755, 0, {dir.file("link")}, ""},
        {"listed, 0700, root", 0700, 0, {app}, ""},
        {"not listed", 0755, 0, {dir.file("other")}, "is not allowed"},
        {"empty list", 0755, 0, {}, "is not allowed"},
        {"group-writable", 0775, 0, {app}, "is writable by others"},
        {"world-writable", 0757, 0, {app}, "is writable by others"},
        {"owned by another user", 0755, 65534, {app}, "is not owned by root"},
    };
    ASSERT_EQ(::symlink(app.c_str(), dir.file("link").c_str()), 0);
    for (const auto& c : cases) {
        ASSERT_EQ(::chown(app.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(app.c_str(), c.mode), 0);
        struct stat running {};
        ASSERT_EQ(::stat(app.c_str(), &running), 0);
        const std::string refusal = executableRefusal(app, running, c.allowed);
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "") << c.what;
        } else {
            EXPECT_THAT(refusal, HasSubstr(c.refusal)) << c.what;
        }
    }
    // The process runs an older file than the one now at the listed path.
    ASSERT_EQ(::chown(app.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(app.c_str(), 0755), 0);
    struct stat before {};
    ASSERT_EQ(::stat(app.c_str(), &before), 0);
    ASSERT_EQ(::rename(app.c_str(), dir.file("old").c_str()), 0);
    std::ofstream(app) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(app.c_str(), 0755), 0);
    EXPECT_THAT(executableRefusal(app, before, {app}), HasSubstr("no longer"));
}

// A real listening socket in a private directory, with the test binary itself as the peer.
class LivePeer : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, dir.file("s").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::chmod(dir.file("s").c_str(), 0777), 0);
        ASSERT_EQ(::listen(listener, 5), 0);
        char self[PATH_MAX];
        ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
        selfExe = self;
        struct stat st {};
        ASSERT_EQ(::stat(self, &st), 0);
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            GTEST_SKIP() << "the test binary must be root's and not writable by others";
        }
        probe();
    }
    void TearDown() override {
        if (listener >= 0) ::close(listener);
    }

    // The kernel must say which process is at the other end; without it every peer is refused.
    void probe() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int pidfd = -1;
        socklen_t len = sizeof pidfd;
        const bool supported = ::getsockopt(fds[0], SOL_SOCKET, 77 /* SO_PEERPIDFD */, &pidfd, &len) == 0;
        if (pidfd >= 0) ::close(pidfd);
        ::close(fds[0]);
        ::close(fds[1]);
        if (!supported) GTEST_SKIP() << "kernel without SO_PEERPIDFD (Linux 6.5+)";
    }

    // Forks a peer that connects as uid and stays until the check is done (or exits at once).
    PeerDecision checkPeerAs(uid_t uid, const PeerPolicy& policy, bool exitAtOnce = false) {
        int done[2];
        EXPECT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(done[1]);
            if (::setresgid(uid == 0 ? 0 : 65534, uid == 0 ? 0 : 65534, uid == 0 ? 0 : 65534) != 0 ||
                ::setresuid(uid, uid, uid) != 0) {
                ::_exit(2);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, dir.file("s").c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
            if (!exitAtOnce) {
                char c;
                (void)::read(done[0], &c, 1);
            }
            ::_exit(0);
        }
        ::close(done[0]);
        const int conn = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(conn, 0);
        if (exitAtOnce) {
            int status = 0;
            ::waitpid(child, &status, 0);  // gone and reaped: its pid may belong to anyone now
        }
        const PeerDecision decision = LinuxPeerCheck(policy).check(conn);
        ::close(done[1]);
        ::close(conn);
        if (!exitAtOnce) {
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        return decision;
    }

    PeerPolicy policyAllowingSelf() const {
        PeerPolicy policy;
        policy.allowedExecutables = {selfExe};
        policy.consoleSeatFile = dir.file("seat0");
        return policy;
    }

    TempDir dir;
    int listener = -1;
    std::string selfExe;
};

TEST_F(LivePeer, RootRunningAnAllowedExecutablePasses) {
    const PeerDecision d = checkPeerAs(0, policyAllowingSelf());
    EXPECT_TRUE(d.allowed) << d.reason;
}

TEST_F(LivePeer, ExecutableNotInTheListIsRefused) {
    PeerPolicy policy = policyAllowingSelf();
    policy.allowedExecutables = {"/usr/bin/true"};
    const PeerDecision d = checkPeerAs(0, policy);
    EXPECT_FALSE(d.allowed);
    EXPECT_THAT(d.reason, HasSubstr(selfExe + " is not allowed"));
}

TEST_F(LivePeer, OtherUserIsRefusedUnlessAtTheConsole) {
    const PeerDecision stranger = checkPeerAs(65534, policyAllowingSelf());
    EXPECT_FALSE(stranger.allowed);
    EXPECT_THAT(stranger.reason, HasSubstr("uid=65534"));
    EXPECT_THAT(stranger.reason, HasSubstr("neither root nor the console user"));

    std::ofstream(dir.file("seat0")) << "ACTIVE=c1\nACTIVE_UID=65533\n";
    EXPECT_FALSE(checkPeerAs(65534, policyAllowingSelf()).allowed);

    std::ofstream(dir.file("seat0")) << "ACTIVE=c1\nACTIVE_UID=65534\n";
    const PeerDecision console = checkPeerAs(65534, policyAllowingSelf());
    EXPECT_TRUE(console.allowed) << console.reason;
}

TEST_F(LivePeer, PeerThatHasGoneIsRefused) {
    const PeerDecision d = checkPeerAs(0, policyAllowingSelf(), /*exitAtOnce=*/true);
    EXPECT_FALSE(d.allowed);
    EXPECT_THAT(d.reason, HasSubstr("peer process has gone"));
}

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
