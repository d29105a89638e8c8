/*
 * Tests which accounts make the socket group unfit, by comparing refusal texts, the unread flag
 * and the remembered gid, with account files in a test directory and a name service view held in
 * memory. Tables of cases build a new group object for each row, while the tests of change keep
 * one object and alter the accounts under it. The guard tests then put a group and a peer check
 * behind a guard, and look at its decisions, log lines and numbers of lookups. The last test reads
 * the machine's own accounts instead.
 */
#include "helper/client_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "helper/account_fixture.hpp"

namespace tavik_helper {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::Accounts;
using testing_support::Allowing;
using testing_support::Guarded;
using testing_support::ROOT_GROUPS;
using testing_support::UNFIT_NOTICE;
using testing_support::USERS;

// Each row writes its own files and compares the whole refusal text, so a change of wording in
// client_group.cpp shows up here as well as a change of verdict.
TEST_F(Accounts, OnlyAGroupNobodyCanHoldIsTheClients) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    const std::string in = " in " + dir.file("gshadow");
    const std::string alone = "; it must be the client's alone";
    struct Case {
        const char* what;
        std::string group;
        // Without a value there is no gshadow file, which must pass just as a file without an
        // entry for the group does.
        std::optional<std::string> gshadow;
        std::string passwd;
        std::string refusal;  // empty: the group is the client's
    };
    // The locked hash passes because it begins with "!", while the same hash without it is
    // refused. The twin group stands once after and once before "tavik", since the search for a
    // shared gid must not depend on the order. In "listed twice" the second line has gid 901, so
    // it is the repeated name that is refused and not a shared gid.
    const Case cases[] = {
        {"locked in gshadow", fine, "root:*::\ntavik:!::\n", USERS, ""},
        {"no gshadow file", fine, std::nullopt, USERS, ""},
        {"no gshadow entry", fine, "root:*::\n", USERS, ""},
        {"empty and starred passwords", std::string(ROOT_GROUPS) + "tavik::900:\n", "tavik:*::\n", USERS, ""},
        {"a locked hash", fine, "tavik:!$6$salt$hash::\n", USERS, ""},
        {"missing", ROOT_GROUPS, std::nullopt, USERS, "socket group 'tavik' not found"},
        {"members", std::string(ROOT_GROUPS) + "tavik:x:900:alice,bob\n", std::nullopt, USERS,
         "socket group 'tavik' has members (alice, bob)" + alone},
        {"members only in gshadow", fine, "tavik:!::alice\n", USERS,
         "socket group 'tavik' has members" + in + " (alice)" + alone},
        {"administrators in gshadow", fine, "tavik:!:bob:\n", USERS,
         "socket group 'tavik' has administrators" + in + " (bob)" + alone},
        {"a password in gshadow", fine, "tavik:$6$salt$hash::\n", USERS,
         "socket group 'tavik' has a password" + in + alone},
        {"a password in group", std::string(ROOT_GROUPS) + "tavik:$6$salt$hash:900:\n", std::nullopt, USERS,
         "socket group 'tavik' has a password in " + dir.file("group") + alone},
        {"another group with its gid", fine + "twin:x:900:\n", std::nullopt, USERS,
         "socket group 'tavik' shares its gid 900 with group 'twin'" + alone},
        {"another group with its gid first", std::string(ROOT_GROUPS) + "twin:x:900:\ntavik:x:900:\n",
         std::nullopt, USERS, "socket group 'tavik' shares its gid 900 with group 'twin'" + alone},
        {"listed twice", fine + "tavik:x:901:\n", std::nullopt, USERS,
         "socket group 'tavik' is listed more than once in " + dir.file("group")},
        {"a primary group", fine, std::nullopt, std::string(USERS) + "svc:x:999:900::/:/usr/sbin/nologin\n",
         "socket group 'tavik' is the primary group of svc" + alone},
    };
    for (const Case& c : cases) {
        setUp(c.group, c.gshadow, c.passwd);
        // The local variable hides the fixture's method of the same name, hence this->. A new
        // object for each row matters, as one that had passed would still hold gid 900 in the rows
        // that expect none.
        ClientGroup group = this->group();
        EXPECT_EQ(group.refusal(), c.refusal) << c.what;
        // A refused row expects no gid even where the files gave 900, because judge stores it only
        // after a look without a refusal.
        EXPECT_EQ(group.gid(), c.refusal.empty() ? std::optional<gid_t>(900) : std::nullopt) << c.what;
    }
}

TEST_F(Accounts, UnreadableFilesAreRefusals) {
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    // A directory in its place makes the read fail with an error other than "not found", which is
    // the one failure that gshadow is allowed.
    ASSERT_EQ(::mkdir(dir.file("gshadow").c_str(), 0700), 0);  // there, but not a file that can be read
    EXPECT_EQ(group().refusal(), "cannot read " + dir.file("gshadow") + ": Is a directory");
    // Has to go before the next step: gshadow is read before passwd, so its error would hide the
    // one expected there.
    ASSERT_EQ(::rmdir(dir.file("gshadow").c_str()), 0);
    // Unlike gshadow, passwd may not be missing, since the primary groups would then be unknown.
    std::remove(dir.file("passwd").c_str());
    EXPECT_EQ(group().refusal(), "cannot read " + dir.file("passwd") + ": No such file or directory");
}

// A user whose subordinate gid range holds the group's gid can map it into a user namespace of theirs
// (newgidmap) and connect with it as their effective gid: that is a member too. Ranges that the helper
// cannot read (a subid source other than the files) are a refusal while they are configured, after what
// it can read.
TEST_F(Accounts, SubordinateGidRangesOverItAreRefusals) {
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    const std::string alone = "; it must be the client's alone";
    const std::string subgid = dir.file("subgid");
    struct Case {
        const char* what;
        std::optional<std::string> subgid, nsswitch;
        std::string refusal;  // empty: the group is the client's
        // True only where the refusal names nobody who could hold the group.
        bool unread;
    };
    // The neighbours stop just short of 900: 800 with a count of 100 ends at 899, and the other
    // range starts at 901. A count of 200 ends at 999 and takes it in. The hexadecimal row is 768
    // with a count of 256, so it ends at 1023. A count of 0 is reported as running up to the
    // largest 64-bit value. In the last row bob's range wins over the unreadable source, so the
    // refusal is not an unread one.
    const Case cases[] = {
        {"no subgid file", std::nullopt, std::nullopt, "", false},
        {"ranges beside its gid", "alice:100000:65536\nbob:800:100\n1001:901:99\n", "subid: files\n", "",
         false},
        {"a range over its gid", "alice:100000:65536\nbob:800:200\n", std::nullopt,
         "socket group 'tavik' has its gid 900 in subordinate gid ranges in " + subgid +
             " (bob: 800 to 999)" + alone,
         false},
        {"ranges of several owners", "1001:900:1\nbob:0x300:0x100\n", std::nullopt,
         "socket group 'tavik' has its gid 900 in subordinate gid ranges in " + subgid +
             " (1001: 900 to 900, bob: 768 to 1023)" + alone,
         false},
        {"a range of count 0 from below its gid", "alice:100000:65536\nmallory:0:0\n", std::nullopt,
         "socket group 'tavik' has its gid 900 in subordinate gid ranges in " + subgid +
             " (mallory: 0 to 18446744073709551615)" + alone,
         false},
        {"another source of ranges", "alice:100000:65536\n", "passwd: files\nsubid: sss\n",
         "cannot read the subordinate gid ranges of source 'sss' (subid in " + dir.file("nsswitch.conf") +
             "): only " + subgid + " is read",
         true},
        {"another source, and a range over its gid", "bob:900:1\n", "subid: sss\n",
         "socket group 'tavik' has its gid 900 in subordinate gid ranges in " + subgid +
             " (bob: 900 to 900)" + alone,
         false},
    };
    for (const Case& c : cases) {
        // Both files are removed first, so that a row without one of them does not see what the
        // row before it wrote.
        std::remove(subgid.c_str());
        std::remove(dir.file("nsswitch.conf").c_str());
        if (c.subgid) write("subgid", *c.subgid);
        if (c.nsswitch) write("nsswitch.conf", *c.nsswitch);
        ClientGroup group = this->group();
        EXPECT_EQ(group.refusal(), c.refusal) << c.what;
        EXPECT_EQ(group.unread(), c.unread) << c.what;
    }
    // What the name service says weighs more than ranges it cannot read: a user seen with the group lasts.
    write("subgid", "");
    write("nsswitch.conf", "subid: sss\n");
    // The fields are name, uid, primary gid and the groups given at login. The files alone would
    // now give the unread refusal about "sss".
    listed.users.push_back({"svc", 999, 900, {900}});
    ClientGroup group = this->group();
    EXPECT_THAT(group.refusal(), HasSubstr("is the primary group of svc in the name service"));
    // The unreadable source is considered only when nothing else was found, so it neither replaces
    // this refusal nor marks it as unread.
    EXPECT_FALSE(group.unread());
}

// A member list longer than the reader's first buffer is read whole.
TEST_F(Accounts, LongEntriesAreReadWhole) {
    // Builds "user0,user1" and so on up to "user3999", 34889 characters with the commas.
    std::string members;
    for (int i = 0; i < 4000; ++i) members += (i ? "," : "") + std::string("user") + std::to_string(i);
    // The long lines belong to another group and come first, so "tavik" is found only if the
    // reader gets past them undamaged; a piece of a line taken for an entry could spoil the
    // result.
    setUp(std::string(ROOT_GROUPS) + "big:x:901:" + members + "\ntavik:x:900:\n", "big:!::" + members + "\n",
          USERS);
    EXPECT_EQ(group().refusal(), "");
    // Now the long list is the group's own, so each name must reach the message.
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:" + members + "\n", std::nullopt, USERS);
    // Copied because refusal() returns a reference into the group object, and the one made here is
    // gone at the end of the statement.
    const std::string refusal = group().refusal();
    EXPECT_THAT(refusal, HasSubstr("user0, user1,"));
    // The closing bracket right after the last name shows that the list was not cut short.
    EXPECT_THAT(refusal, HasSubstr("user3999)"));
}

// The files are read again once any of them changes, however it was changed, and only then.
TEST_F(Accounts, ChangedFilesAreReadAgain) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    setUp(fine, "tavik:!::\n", USERS);
    // One object serves the whole test, so each new answer below depends on its noticing that a
    // file changed.
    ClientGroup group = this->group();
    EXPECT_EQ(group.refusal(), "");

    write("gshadow", "tavik:!::mallory\n");
    EXPECT_THAT(group.refusal(), HasSubstr("has members in"));
    // Mending the file clears the refusal here: the group object judges the present, and it is the
    // guard that remembers.
    write("gshadow", "tavik:!::\n");
    EXPECT_EQ(group.refusal(), "");

    // A new group with the same gid is refused although the line for "tavik" itself stays as it
    // was.
    edit("group", fine + "twin:x:900:\n");
    EXPECT_THAT(group.refusal(), HasSubstr("shares its gid 900 with group 'twin'"));
    edit("group", fine);
    EXPECT_EQ(group.refusal(), "");

    edit("passwd", std::string(USERS) + "svc:x:999:900::/:/usr/sbin/nologin\n");
    EXPECT_THAT(group.refusal(), HasSubstr("is the primary group of svc"));
    write("passwd", USERS);
    EXPECT_EQ(group.refusal(), "");

    // The socket belongs to the gid first found.
    write("group", std::string(ROOT_GROUPS) + "tavik:x:901:\n");
    // The new gid has no fault of its own; it is refused only because an earlier look stored 900.
    EXPECT_EQ(group.refusal(), "socket group 'tavik' now has gid 901, not the socket's 900");
    // The refused look must not replace the stored gid, or the next one would accept 901.
    EXPECT_EQ(group.gid(), 900u);

    // Going back to 900 is enough to pass again with the same object.
    write("group", fine);
    EXPECT_EQ(group.refusal(), "");
}

// The files are sound in each row of the table, so the verdict there comes from the view alone.
TEST_F(Accounts, OnlyAGroupNobodyCanHoldInTheNameServiceIsTheClients) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    const std::string in = " in the name service";
    const std::string alone = "; it must be the client's alone";
    const GroupRecord own{"tavik", 900, {}};
    // Neither her primary gid 100 nor her login groups 100 and 27 are 900, so she can be listed in
    // any row without causing a refusal.
    const UserRecord alice{"alice", 1000, 100, {100, 27}};
    struct Case {
        const char* what;
        NameServiceView view;
        std::string refusal;  // empty: the group is the client's
    };
    // An empty view passes, as not being listed is no refusal. The users svc and svc2 have 900
    // both as primary gid and among their login groups, yet are named only as primary. In the row
    // with a second listing, bob is reported rather than the repetition, because members are
    // checked during the walk and the count after it.
    const Case cases[] = {
        {"nothing listed", {}, ""},
        {"listed once, nobody holds it", {{{"root", 0, {}}, own, {"users", 100, {"alice"}}}, {alice}}, ""},
        {"the primary group of a user",
         {{own}, {alice, {"svc", 999, 900, {900}}, {"svc2", 998, 900, {900, 5}}}},
         "socket group 'tavik' is the primary group of svc, svc2" + in + alone},
        {"given at login",
         {{own}, {alice, {"bob", 1001, 100, {100, 900}}}},
         "socket group 'tavik' has members" + in + " (bob)" + alone},
        {"members",
         {{{"tavik", 900, {"alice"}}}, {}},
         "socket group 'tavik' has members" + in + " (alice)" + alone},
        {"members on a second listing",
         {{own, {"tavik", 900, {"bob"}}}, {}},
         "socket group 'tavik' has members" + in + " (bob)" + alone},
        {"listed twice", {{own, own}, {}}, "socket group 'tavik' is listed more than once" + in},
        {"another gid",
         {{own, {"tavik", 901, {}}}, {}},
         "socket group 'tavik' has gid 901" + in + ", not 900"},
        {"another group with its gid",
         {{{"twin", 900, {}}, own}, {}},
         "socket group 'tavik' shares its gid 900 with group 'twin'" + in + alone},
    };
    for (const Case& c : cases) {
        setUp(fine, std::nullopt, USERS);
        // Replaces the whole view, so no group or user of the row before stays behind.
        listed = c.view;
        ClientGroup group = this->group();
        EXPECT_EQ(group.refusal(), c.refusal) << c.what;
        // These refusals rest on what was read, so none of them may pass for a failure to read.
        EXPECT_FALSE(group.unread()) << c.what;
        EXPECT_EQ(group.gid(), c.refusal.empty() ? std::optional<gid_t>(900) : std::nullopt) << c.what;
    }

    // The files are judged first.
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:mallory\n", std::nullopt, USERS);
    // The name service also has a user with the group, but the refusal must speak of mallory
    // alone: judge returns on a files' refusal before it asks.
    listed = {{own}, {{"svc", 999, 900, {900}}}};
    EXPECT_EQ(group().refusal(), "socket group 'tavik' has members (mallory)" + alone);
}

// The name service is asked on every look: its sources have no files to watch.
TEST_F(Accounts, TheNameServiceIsAskedEveryTime) {
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    ClientGroup group = this->group();
    EXPECT_EQ(group.refusal(), "");
    // No file is touched here, so a verdict cached by file stamps alone would miss the new user.
    listed.users.push_back({"svc", 999, 900, {900}});
    EXPECT_THAT(group.refusal(), HasSubstr("is the primary group of svc in the name service"));
    nameServiceFailure = "cannot list the users of the name service: Input/output error";
    // The failure text comes through unchanged, and svc, who is still in the view, is not
    // mentioned, since a failed lookup is not judged.
    EXPECT_EQ(group.refusal(), nameServiceFailure);
    EXPECT_TRUE(group.unread());
    nameServiceFailure.clear();
    listed = {};
    EXPECT_EQ(group.refusal(), "");
    // The flag falls back with the refusal, because each look starts again from what the files
    // gave.
    EXPECT_FALSE(group.unread());
}

// While the group is unfit every peer is refused, whatever the check behind says; once a user could hold
// it, that lasts after the accounts are mended, and is logged once.
TEST_F(Accounts, GuardRefusesEveryPeerOnceTheGroupWasUnfit) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    setUp(fine, std::nullopt, USERS);
    ClientGroup started = this->group();
    // The group must pass once first, so that gid 900 is stored before the guard is built on it.
    ASSERT_EQ(started.refusal(), "");
    Guarded guarded(started, std::make_unique<Allowing>());
    const ClientGroupGuard& guard = guarded.guard;

    // Allowed before the edit, so the refusals that follow are down to the change in gshadow.
    EXPECT_TRUE(guard.check(-1).allowed);
    write("gshadow", "tavik:!::mallory\n");
    const std::string why = "socket group 'tavik' has members in " + dir.file("gshadow") +
                            " (mallory); it must be the client's alone";
    // The second round checks that the answer stays the same and, with the count of log lines at
    // the end, that it is not logged again.
    for (int i = 0; i < 2; ++i) {
        const PeerDecision d = guard.check(-1);
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "since the socket group was found unfit: " + why);
    }
    write("gshadow", "tavik:!::\n");
    // The guard's own group object finds nothing wrong any more, so the refusals below can come
    // only from what the guard has remembered.
    ASSERT_EQ(guarded.group.refusal(), "");  // mended, as far as the accounts show
    for (int i = 0; i < 2; ++i) {
        const PeerDecision d = guard.check(-1);
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "since the socket group was found unfit: " + why);
    }
    // Four refused checks, two before the mending and two after it, leave exactly one line.
    EXPECT_THAT(guarded.lines(), ElementsAre(why + UNFIT_NOTICE));
}

// Accounts that cannot be read say nothing of who holds the group: peers are refused only until they
// can be read again, unless they then show the group unfit.
TEST_F(Accounts, GuardRefusesPeersWhileTheAccountsCannotBeRead) {
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    ClientGroup started = this->group();
    ASSERT_EQ(started.refusal(), "");
    // The peer check lets through a peer with uid 999, the uid that svc gets further down.
    Guarded guarded(started, std::make_unique<Allowing>(999));
    const ClientGroupGuard& guard = guarded.guard;

    const std::string unread = "cannot look up uid 999 of the name service: Input/output error";
    nameServiceFailure = unread;
    for (int i = 0; i < 2; ++i) {
        const PeerDecision d = guard.check(-1);
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "while the socket group cannot be checked: " + unread);
    }
    nameServiceFailure.clear();
    // One good look is enough to serve again, which is what sets an unread refusal apart from an
    // unfit one.
    EXPECT_TRUE(guard.check(-1).allowed);

    // The watcher's word on what its walk could not read counts the same.
    const std::string unwalked = "cannot list the groups of the name service: Input/output error";
    // The group's own lookups succeed at this point, so the refusal comes from the verdict and
    // nothing else.
    guarded.verdict.setUnread(unwalked);
    EXPECT_EQ(guard.check(-1).reason, "while the socket group cannot be checked: " + unwalked);
    guarded.verdict.setUnread("");
    EXPECT_TRUE(guard.check(-1).allowed);

    listed.users.push_back({"svc", 999, 900, {900}});  // the peer
    EXPECT_FALSE(guard.check(-1).allowed);
    listed = {};
    // The view is empty again and the peer is still refused: having been seen with the group
    // lasts.
    EXPECT_FALSE(guard.check(-1).allowed);
    const std::string why =
        "socket group 'tavik' is the primary group of svc in the name service; it must be the "
        "client's alone";
    const std::string serving = "socket group 'tavik' is the client's alone again; serving";
    // Each failure and each recovery gives one line, in order, and the repeated refusals give
    // none. After the last line there is no return to serving.
    EXPECT_THAT(guarded.lines(), ElementsAre(unread + "; refusing every client until it is mended", serving,
                                             unwalked + "; refusing every client until it is mended", serving,
                                             why + UNFIT_NOTICE));
}

// Turns each peer away with a fixed text, so that the test can tell whether the guard hands the
// reason on unchanged.
class Refusing final : public PeerCheck {
  public:
    PeerDecision check(int) const override {
        return {false, "uid=65534 gid=900 pid=7 (now running /opt/client): neither root nor the console user",
                std::nullopt};
    }
};

// A peer that the check behind refuses costs no look at the accounts: refused peers that connect over and
// over must not hold up the others with the name service's lookups.
TEST_F(Accounts, GuardAsksNothingAboutAPeerItsCheckRefuses) {
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    ClientGroup started = this->group();
    ASSERT_EQ(started.refusal(), "");
    Guarded guarded(started, std::make_unique<Refusing>());
    // Set only now, because the look that starts the test has to ask the name service.
    mustNotAsk = true;
    for (int i = 0; i < 3; ++i) {
        const PeerDecision d = guarded.guard.check(-1);
        EXPECT_FALSE(d.allowed);
        // Compared whole: the guard must not put its own words about the socket group before a
        // reason that is not its own.
        EXPECT_EQ(d.reason, Refusing().check(-1).reason);
    }
    // A refusal by the check behind says nothing about the group, so the guard logs nothing.
    EXPECT_THAT(guarded.lines(), testing::IsEmpty());
}

// A peer that the check passes costs lookups of the group and of that peer alone, however many accounts
// there are: its primary group and the groups its login gives it, and the group under its name and gid.
// Walking every account is the watcher's.
TEST_F(Accounts, GuardLooksAtThePeerAndTheGroupAlone) {
    const std::string alone = "; it must be the client's alone";
    const std::string in = " in the name service";
    // None of these users has gid 900, so a refusal below is down to the peer or the group that
    // the row adds.
    for (uid_t i = 0; i < 2000; ++i)
        listed.users.push_back({"user" + std::to_string(i), 2000 + i, 100, {100}});
    listed.groups = {{"tavik", 900, {}}};
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    ClientGroup started = this->group();
    // This look walks all the accounts, which is why the counters are set to zero later, in each
    // row.
    ASSERT_EQ(started.refusal(), "");
    // A copy to start each row from, since the rows add to the view.
    const NameServiceView everyone = listed;
    struct Case {
        const char* what;
        UserRecord peer;
        std::optional<GroupRecord> group;
        std::string refusal;  // empty: served
    };
    // The twin and the second listing of "tavik" are added beside the proper one, which shows that
    // the group is looked up by its gid as well as by its name. In those two rows the peer itself
    // has nothing to do with the group.
    const Case cases[] = {
        {"a peer without the group", {"carol", 3000, 100, {100, 27}}, std::nullopt, ""},
        {"a peer the name service does not know", {"", 3999, 0, {}}, std::nullopt, ""},
        {"a peer given the group at login",
         {"mallory", 3001, 100, {100, 900}},
         std::nullopt,
         "socket group 'tavik' has members" + in + " (mallory)" + alone},
        {"a peer whose primary group it is",
         {"svc", 3002, 900, {900}},
         std::nullopt,
         "socket group 'tavik' is the primary group of svc" + in + alone},
        {"another group with its gid",
         {"carol", 3000, 100, {100}},
         GroupRecord{"twin", 900, {}},
         "socket group 'tavik' shares its gid 900 with group 'twin'" + in + alone},
        {"members under its name",
         {"carol", 3000, 100, {100}},
         GroupRecord{"tavik", 900, {"eve"}},
         "socket group 'tavik' has members" + in + " (eve)" + alone},
    };
    for (const Case& c : cases) {
        listed = everyone;
        if (!c.peer.name.empty()) listed.users.push_back(c.peer);
        if (c.group) listed.groups.push_back(*c.group);
        walks = lookups = 0;
        // A new guard for each row, because an unfit verdict lasts and would refuse the peers of
        // the rows after it.
        Guarded guarded(started, std::make_unique<Allowing>(c.peer.uid));
        for (int i = 0; i < 3; ++i) {
            const PeerDecision d = guarded.guard.check(-1);
            EXPECT_EQ(d.allowed, c.refusal.empty()) << c.what;
            if (!c.refusal.empty()) {
                EXPECT_EQ(d.reason, "since the socket group was found unfit: " + c.refusal) << c.what;
            }
        }
        // Stays at 0 for refused peers as well: finding the group unfit must not set off a walk
        // either.
        EXPECT_EQ(walks, 0) << c.what;
        // A peer that is served is looked up again at each of the three checks, so that a change
        // in its groups is noticed.
        EXPECT_EQ(lookups, c.refusal.empty() ? 3 : 1) << c.what;  // then refused on the verdict alone
    }
}

// The system's own name service lists at least what the files it reads hold (Debian's lists the files
// first), and gives each user the groups that list them as members.
TEST(SystemNameService, ListsTheAccountFiles) {
    NameServiceView view;
    ASSERT_EQ(readSystemNameService("root", 0, view), "");
    // name:password:id:(gid or members):..., split by hand.
    const auto entries = [](const char* path) {
        std::vector<std::vector<std::string>> out;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            // Starts with one empty field, so that back() has something to add to. Each colon
            // opens another, so "root:x:0:" gives four fields with the last one empty, and a group
            // without members still has its field.
            std::vector<std::string> fields{""};
            for (char c : line) {
                if (c == ':') {
                    fields.emplace_back();
                } else {
                    fields.back() += c;
                }
            }
            // Names that begin with "+" or "-" are instructions to the compat source and not
            // accounts. Lines with fewer than four fields are dropped, since the checks below read
            // up to the fourth.
            if (fields.size() >= 4 && !fields[0].empty() && fields[0][0] != '+' && fields[0][0] != '-')
                out.push_back(fields);
        }
        return out;
    };
    const auto users = entries("/etc/passwd");
    ASSERT_FALSE(users.empty());
    for (const auto& f : users) {
        const auto same = [&](const UserRecord& u) {
            return u.name == f[0] && std::to_string(u.gid) == f[3];
        };
        // Looks for each line of the file in the view and not the other way round, as the name
        // service may list more than the file.
        EXPECT_TRUE(std::any_of(view.users.begin(), view.users.end(), same)) << f[0];
    }
    int memberships = 0;
    for (const auto& f : entries("/etc/group")) {
        std::string members;
        const auto same = [&](const GroupRecord& g) {
            members.clear();
            // Joined with bare commas, to match the text of the file exactly; the order of the
            // members counts too.
            for (const auto& m : g.members) members += (members.empty() ? "" : ",") + m;
            return g.name == f[0] && std::to_string(g.gid) == f[2] && members == f[3];
        };
        EXPECT_TRUE(std::any_of(view.groups.begin(), view.groups.end(), same)) << f[0];
        std::stringstream listedMembers(f[3]);
        for (std::string member; std::getline(listedMembers, member, ',');) {
            const auto user = std::find_if(view.users.begin(), view.users.end(),
                                           [&](const UserRecord& u) { return u.name == member; });
            // A group line can name a user who has no account, and there is then no record whose
            // groups could be checked.
            if (user == view.users.end()) continue;
            ++memberships;
            EXPECT_THAT(user->groups, testing::Contains(static_cast<gid_t>(std::stoul(f[2])))) << member;
        }
    }
    // Without a single membership the check of login groups never ran, so the test reports itself
    // as skipped rather than passed.
    if (memberships == 0) GTEST_SKIP() << "no user of /etc/passwd is a member of a group in /etc/group";
}

}  // namespace
}  // namespace tavik_helper
