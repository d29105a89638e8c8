#include "helper/nsswitch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "helper/name_source.hpp"

namespace tavik_helper {
namespace {

using Sources = std::vector<std::string>;

TEST(Nsswitch, SourcesOfADatabaseLeaveOutActionsAndComments) {
    const std::string text =
        "# group: ldap\n"
        "passwd: files systemd\n"
        "  Group :files [NOTFOUND=return] sss[SUCCESS=merge]winbind\n"
        "group:\n"
        "groups: nis\n"
        "group: sss ldap\n";
    EXPECT_EQ(nsswitchSources(text, "group"), (Sources{"files", "sss", "winbind", "ldap"}));
    EXPECT_EQ(nsswitchSources(text, "passwd"), (Sources{"files", "systemd"}));
    EXPECT_TRUE(nsswitchSources(text, "initgroups").empty());
}

// Which sources a walk reads, for users and groups, and which its logins ask: every source of every line,
// whatever action items stand between them (the C library stops at one where a login goes on), with the
// C library's defaults for a database without a line, and the sources of compat's "+" lines.
TEST(Nsswitch, TheSourcesOfUsersGroupsAndLogins) {
    struct Case {
        const char* nsswitch;
        Sources users, groups, logins;
    };
    const Case cases[] = {
        {"", {"files"}, {"files"}, {"files"}},  // no file, or no line: the files
        {"passwd: files systemd\ngroup: files systemd\n",
         {"files", "systemd"},
         {"files", "systemd"},
         {"files", "systemd"}},  // Debian's default
        {"group: files [NOTFOUND=return] systemd\n", {"files"}, {"files", "systemd"}, {"files", "systemd"}},
        {"group: files [SUCCESS=merge] sss [UNAVAIL=return]ldap\n",
         {"files"},
         {"files", "sss", "ldap"},
         {"files", "sss", "ldap"}},
        {"passwd: compat\ngroup: compat\n", {"compat", "nis"}, {"compat", "nis"}, {"compat", "nis"}},
        {"group: compat\ngroup_compat: systemd\npasswd_compat: sss\n",
         {"files"},
         {"compat", "systemd"},
         {"compat", "systemd"}},
        {"group: files\ninitgroups: compat\ngroup_compat: tavikdir\n",
         {"files"},
         {"files", "compat", "tavikdir"},
         {"compat", "tavikdir"}},
        {"group: files\ninitgroups: files [SUCCESS=return] systemd\n",
         {"files"},
         {"files", "systemd"},
         {"files", "systemd"}},  // systemd for logins alone: its groups are found in it all the same
        {"group: files sss\ninitgroups: files\n", {"files"}, {"files", "sss"}, {"files"}},
        {"group: files\ninitgroups:\n", {"files"}, {"files"}, {"files"}},  // an empty line: the group line's
        {"group: files\ngroup: sss\n", {"files"}, {"files", "sss"}, {"files", "sss"}},  // every line counts
        {"group:\nINITGROUPS: winbind\n", {"files"}, {"files", "winbind"}, {"winbind"}},
    };
    for (const Case& c : cases) {
        const NameServiceSources sources = nameServiceSources(c.nsswitch);
        EXPECT_EQ(sources.users, c.users) << c.nsswitch;
        EXPECT_EQ(sources.groups, c.groups) << c.nsswitch;
        EXPECT_EQ(sources.logins, c.logins) << c.nsswitch;
    }
}

// A source asked alone, through its own module: the C library's compat module reads /etc/group as the
// files do, so it lists what the files list, and gives each user the groups that name them there.
TEST(Nsswitch, ASourceIsAskedThroughItsOwnModule) {
    for (const char* name : {"no-such-source", "../../tmp/x", ""}) {
        const NameServiceSource none(name);
        std::vector<GroupRecord> groups;
        std::optional<GroupRecord> found;
        EXPECT_EQ(none.listGroups(groups), 0) << name;
        EXPECT_EQ(none.findGroup(0, found), 0) << name;
        EXPECT_TRUE(groups.empty()) << name;
        EXPECT_FALSE(found) << name;
        EXPECT_FALSE(none.answersLogins()) << name;
    }

    const NameServiceSource compat("compat"), files("files");
    if (!compat.answersLogins()) GTEST_SKIP() << "no libnss_compat.so.2 here";
    std::vector<GroupRecord> listed, read;
    ASSERT_EQ(files.listGroups(read), 0);
    ASSERT_EQ(compat.listGroups(listed), 0);
    ASSERT_FALSE(read.empty());
    int asked = 0;
    for (const GroupRecord& g : read) {
        if (g.name.empty() || g.name[0] == '+' || g.name[0] == '-') continue;
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [&](const GroupRecord& l) { return l.name == g.name && l.gid == g.gid; }))
            << g.name;
        std::optional<GroupRecord> byGid, byName;
        ASSERT_EQ(compat.findGroup(g.gid, byGid), 0);
        ASSERT_EQ(compat.findGroup(g.name, byName), 0);
        EXPECT_TRUE(byGid && byGid->gid == g.gid) << g.name;
        EXPECT_TRUE(byName && byName->gid == g.gid) << g.name;
        // The files' own lookups find the first entry the file holds, as compat's do.
        std::optional<GroupRecord> inFiles;
        ASSERT_EQ(files.findGroup(g.name, inFiles), 0);
        EXPECT_TRUE(inFiles && byName && inFiles->gid == byName->gid) << g.name;
        ASSERT_EQ(files.findGroup(g.gid, inFiles), 0);
        EXPECT_TRUE(inFiles && byGid && inFiles->name == byGid->name) << g.name;
        for (const std::string& member : g.members) {
            UserRecord user{member, 0, 0, {}};
            compat.addLoginGroups(user);
            ++asked;
            EXPECT_THAT(user.groups, testing::Contains(g.gid)) << member;
        }
    }
    if (asked == 0) GTEST_SKIP() << "no group of /etc/group has members";
}

}  // namespace
}  // namespace tavik_helper
