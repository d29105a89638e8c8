#include "helper/nsswitch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "helper/name_service.hpp"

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

// Which sources a walk must ask user by user: those whose logins may give groups that the listing of
// the group database does not show.
TEST(Nsswitch, MembershipOnlySourcesAreWhatLoginsAskBeyondTheListing) {
    struct Case {
        const char* nsswitch;
        Sources asked;
    };
    const Case cases[] = {
        {"", {}},                                               // the files alone
        {"passwd: files systemd\ngroup: files systemd\n", {}},  // Debian's default
        {"group: files systemd sss\n", {"sss"}},                // a directory
        {"group: files [NOTFOUND=return] ldap\n", {"ldap"}},
        {"group: compat\n", {}},  // files and NIS together, listed
        {"group: compat\ninitgroups: compat nis\n", {"nis"}},
        {"group: files\ninitgroups: compat\n", {"compat"}},          // its "+" lines, never listed
        {"group: files systemd\ninitgroups: files\n", {}},           // logins ask less than is listed
        {"group: files\ninitgroups: files systemd\n", {"systemd"}},  // systemd's, never listed
        {"group: files sss\ninitgroups: files\n", {}},
        {"group: files\ninitgroups:\n", {}},      // an empty line: the group line's
        {"group: files\ngroup: sss\n", {"sss"}},  // every line counts
        {"group: files\nINITGROUPS: winbind\n", {"winbind"}},
    };
    for (const Case& c : cases) EXPECT_EQ(membershipOnlySources(c.nsswitch), c.asked) << c.nsswitch;
}

// A source's own answer to a login's groups, through its module: the C library's compat module reads
// /etc/group as the files do, so it gives each user of /etc/passwd the groups that list them there.
TEST(Nsswitch, ASourceIsAskedThroughItsOwnModule) {
    UserRecord nobody{"no-such-user-tavik", 4242, 4242, {}};
    EXPECT_FALSE(addSourceLoginGroups("no-such-source", nobody));
    EXPECT_FALSE(addSourceLoginGroups("../../tmp/x", nobody));
    EXPECT_FALSE(addSourceLoginGroups("", nobody));
    EXPECT_TRUE(nobody.groups.empty());

    std::ifstream group("/etc/group");
    int asked = 0;
    for (std::string line; std::getline(group, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ':');) f.push_back(field);
        if (f.size() < 4 || f[0].empty() || f[0][0] == '+' || f[0][0] == '-') continue;
        std::stringstream members(f[3]);
        for (std::string member; std::getline(members, member, ',');) {
            UserRecord user{member, 0, 0, {}};
            if (!addSourceLoginGroups("compat", user)) GTEST_SKIP() << "no libnss_compat.so.2 here";
            ++asked;
            EXPECT_THAT(user.groups, testing::Contains(static_cast<gid_t>(std::stoul(f[2])))) << member;
        }
    }
    if (asked == 0) GTEST_SKIP() << "no group of /etc/group has members";
}

}  // namespace
}  // namespace tavik_helper
