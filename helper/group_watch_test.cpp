#include "helper/group_watch.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "helper/account_fixture.hpp"

namespace tavik_helper {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing_support::Allowing;
using testing_support::Guarded;
using testing_support::ROOT_GROUPS;
using testing_support::UNFIT_NOTICE;
using testing_support::USERS;

// Whether `done` comes to hold; the deadline is there only so that a watcher that never sees a change
// fails the test instead of hanging it, far beyond what any machine needs.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Watching : public testing_support::Accounts {
  protected:
    void SetUp() override {
        setUp(FINE, "tavik:!::\n", USERS);
        write("subgid", "alice:100000:65536\n");
        started = std::make_unique<ClientGroup>(group());
        ASSERT_EQ(started->refusal(), "");
    }
    std::vector<std::string> recordDirs() const { return {dir.file("userdb")}; }
    // Rewritten in place without being cut short first: a reader sees the old text or the new one.
    void overwrite(const std::string& name, const std::string& text) const {
        std::fstream(dir.file(name), std::ios::in | std::ios::out) << text;
    }

    const std::string FINE = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    std::unique_ptr<ClientGroup> started;
};

const std::string ALONE = "; it must be the client's alone";

// A change of what it watches is walked at once, with no connection and a period far too long to be what
// saw it: the group found unfit is refused to every peer from then on, also once the change is undone,
// and said once.
TEST_F(Watching, SeesAChangeOfWhatItWatchesAtOnce) {
    struct Case {
        const char* what;
        std::function<void()> change, undo;
        std::string why;
        bool recordDirBefore = true;  // whether systemd's record directory is there before the change
    };
    const UserRecord svc{"svc", 999, 900, {900}};
    const Case cases[] = {
        {"a member in gshadow, replaced as the tools do", [&] { write("gshadow", "tavik:!::mallory\n"); },
         [&] { write("gshadow", "tavik:!::\n"); },
         "socket group 'tavik' has members in " + dir.file("gshadow") + " (mallory)" + ALONE},
        {"a member in group, edited in place",
         [&] { overwrite("group", FINE.substr(0, FINE.size() - 1) + "mallory\n"); },
         [&] { edit("group", FINE); }, "socket group 'tavik' has members (mallory)" + ALONE},
        {"a subordinate gid range", [&] { overwrite("subgid", "alice:100000:65536\nbob:900:10\n"); },
         [&] { edit("subgid", ""); },
         "socket group 'tavik' has its gid 900 in subordinate gid ranges in " + dir.file("subgid") +
             " (bob: 900 to 909)" + ALONE},
        {"a record directory that appears",
         [&] {
             setListed({{}, {svc}});
             ASSERT_EQ(::mkdir(dir.file("userdb").c_str(), 0755), 0);
         },
         [&] { setListed({}); },
         "socket group 'tavik' is the primary group of svc in the name service" + ALONE, false},
        {"a record dropped in",
         [&] {
             setListed({{}, {svc}});
             std::ofstream(dir.file("userdb/svc.user")) << "{}";
         },
         [&] { setListed({}); },
         "socket group 'tavik' is the primary group of svc in the name service" + ALONE},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir.file("userdb"));
        if (c.recordDirBefore) std::filesystem::create_directory(dir.file("userdb"));
        Guarded guarded(*started, std::make_unique<Allowing>());
        GroupVerdict& verdict = guarded.verdict;
        const WatchTiming timing{GROUP_CHANGE_QUIET, 1h, GROUP_WALK_SHARE};
        std::optional<GroupWatcher> watcher;
        watcher.emplace(*started, verdict, recordDirs(), timing);
        ASSERT_TRUE(eventually([&] { return watcher->walks() >= 1; })) << c.what;
        EXPECT_EQ(verdict.unfit(), "") << c.what;
        c.change();
        ASSERT_TRUE(eventually([&] { return !verdict.unfit().empty(); })) << c.what;
        c.undo();
        EXPECT_EQ(verdict.unfit(), c.why) << c.what;
        for (int i = 0; i < 2; ++i) {
            const PeerDecision d = guarded.guard.check(-1);
            EXPECT_FALSE(d.allowed) << c.what;
            EXPECT_EQ(d.reason, "since the socket group was found unfit: " + c.why) << c.what;
        }
        // The verdict is published before its line is logged: once the watcher has ended (it stops on the
        // finding), every line it will ever log is there.
        watcher.reset();
        EXPECT_THAT(guarded.lines(), ElementsAre(c.why + UNFIT_NOTICE)) << c.what;
    }
}

// The name service's sources that have no file are walked at the period.
TEST_F(Watching, WalksWhatHasNoFileAtThePeriod) {
    Guarded guarded(*started, std::make_unique<Allowing>());
    GroupVerdict& verdict = guarded.verdict;
    GroupWatcher watcher(*started, verdict, recordDirs(), {GROUP_CHANGE_QUIET, 10ms, GROUP_WALK_SHARE});
    ASSERT_TRUE(eventually([&] { return watcher.walks() >= 1; }));
    setListed({{}, {{"mallory", 1001, 100, {100, 900}}}});
    ASSERT_TRUE(eventually([&] { return !verdict.unfit().empty(); }));
    EXPECT_EQ(verdict.unfit(), "socket group 'tavik' has members in the name service (mallory)" + ALONE);
}

// What a walk cannot read is published for the guard to apply (and log) until a walk reads it again;
// it makes nobody unfit.
TEST_F(Watching, PublishesWhatItCannotReadUntilItCan) {
    Guarded guarded(*started, std::make_unique<Allowing>());
    GroupVerdict& verdict = guarded.verdict;
    GroupWatcher watcher(*started, verdict, recordDirs(), {GROUP_CHANGE_QUIET, 10ms, GROUP_WALK_SHARE});
    const std::string failure = "cannot list the users of the name service: Input/output error";
    setListed({}, failure);
    ASSERT_TRUE(eventually([&] { return verdict.unread() == failure; }));
    setListed({});
    ASSERT_TRUE(eventually([&] { return verdict.unread().empty(); }));
    EXPECT_EQ(verdict.unfit(), "");
    EXPECT_THAT(guarded.lines(), testing::IsEmpty());
}

// A walk that fails after waiting long for a source (a directory's time-out) is tried again at the
// period, not after a multiple of its length: the refusal it causes ends soon after the source answers.
TEST_F(Watching, TriesAFailingWalkAgainAtThePeriod) {
    Guarded guarded(*started, std::make_unique<Allowing>());
    GroupVerdict& verdict = guarded.verdict;
    const std::string failure = "cannot list the users of the name service: Connection timed out";
    setListed({}, failure);
    setDuringWalk([] { std::this_thread::sleep_for(1500ms); });
    GroupWatcher watcher(*started, verdict, recordDirs(), {GROUP_CHANGE_QUIET, 200ms, GROUP_WALK_SHARE});
    ASSERT_TRUE(eventually([&] { return verdict.unread() == failure; }));
    setDuringWalk({});
    setListed({});
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return verdict.unread().empty(); }));
    // Nine times the failed walk's length would be 13.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 6s);
    EXPECT_EQ(verdict.unfit(), "");
}

// What lies beside a watched file or directory in its parent is anyone's to touch or write (a
// world-writable /run/lock beside /run/userdb): none of that wakes the watcher. Its own files do.
TEST_F(Watching, ANeighbourOfWhatItWatchesWakesNothing) {
    const std::string neighbour = dir.file("neighbour");
    std::ofstream(neighbour) << "x";
    Guarded guarded(*started, std::make_unique<Allowing>());
    GroupWatcher watcher(*started, guarded.verdict, recordDirs(), {GROUP_CHANGE_QUIET, 1h, GROUP_WALK_SHARE});
    ASSERT_TRUE(eventually([&] { return watcher.walks() >= 1; }));
    const unsigned long walked = watcher.walks();
    const unsigned long woken = watcher.wakeups();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(::utimensat(AT_FDCWD, neighbour.c_str(), nullptr, 0), 0);
        std::ofstream(neighbour, std::ios::app) << "y";
    }
    std::this_thread::sleep_for(200ms);  // time enough to wake for any of it
    EXPECT_EQ(watcher.wakeups(), woken);
    // Its own file, touched alike, wakes it once and is walked.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("group").c_str(), nullptr, 0), 0);
    ASSERT_TRUE(eventually([&] { return watcher.walks() > walked; }));
    EXPECT_EQ(watcher.wakeups(), woken + 1);
}

// Walks set off by changes are held to the same share of the watcher's time as periodic ones: a file
// rewritten over and over (what chfn or gpasswd make the tools do) costs at most a tenth of a core.
TEST_F(Watching, HoldsWalksSetOffByChangesToItsShare) {
    Guarded guarded(*started, std::make_unique<Allowing>());
    // Each walk costs 100 ms of the walking thread's CPU, however busy the machine.
    setDuringWalk([] {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do {
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < 100'000'000L);
    });
    GroupWatcher watcher(*started, guarded.verdict, recordDirs(), {GROUP_CHANGE_QUIET, 1h, GROUP_WALK_SHARE});
    ASSERT_TRUE(eventually([&] { return watcher.walks() >= 1; }));
    const unsigned long walked = watcher.walks();
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        overwrite("group", FINE);
        std::this_thread::sleep_for(10ms);
    }
    // At most one walk a second (a walk, then nine times its CPU time): 4 s hold 5 at most, and one more is
    // let pass for a walk under way at either end; some 13 (a walk after every tenth quiet time) were the
    // share not held.
    EXPECT_GT(watcher.walks(), walked);
    EXPECT_LE(watcher.walks() - walked, 6u) << "walks: " << watcher.walks() - walked;
    EXPECT_EQ(guarded.verdict.unfit(), "");
}

}  // namespace
}  // namespace tavik_helper
