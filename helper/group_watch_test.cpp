#include "helper/group_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
        GroupWatcher watcher(*started, verdict, recordDirs(), timing);
        ASSERT_TRUE(eventually([&] { return watcher.walks() >= 1; })) << c.what;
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

}  // namespace
}  // namespace tavik_helper
