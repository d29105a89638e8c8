#include "helper/client_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "helper/test_support.hpp"

namespace tavik_helper {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::TempDir;

constexpr const char* ROOT_GROUPS = "root:x:0:\nusers:x:100:alice,bob\n";
constexpr const char* USERS = "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:100::/home/alice:/bin/bash\n";

// Account files in a private directory.
class Accounts : public testing::Test {
  protected:
    AccountFiles files() const { return {dir.file("group"), dir.file("gshadow"), dir.file("passwd")}; }

    // Replaced as the account tools do: a new file moved over the old one.
    void write(const std::string& name, const std::string& text) const {
        const std::string staged = dir.file(name + ".new");
        std::ofstream(staged) << text;
        ASSERT_EQ(std::rename(staged.c_str(), dir.file(name).c_str()), 0);
    }
    // Edited in place: the same file, other contents.
    void edit(const std::string& name, const std::string& text) const {
        std::ofstream(dir.file(name), std::ios::trunc) << text;
    }
    void setUp(const std::string& group, const std::optional<std::string>& gshadow, const std::string& passwd) {
        write("group", group);
        std::remove(dir.file("gshadow").c_str());
        if (gshadow) write("gshadow", *gshadow);
        write("passwd", passwd);
    }

    TempDir dir;
};

TEST_F(Accounts, OnlyAGroupNobodyCanHoldIsTheClients) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    const std::string in = " in " + dir.file("gshadow");
    const std::string alone = "; it must be the client's alone";
    struct Case {
        const char* what;
        std::string group;
        std::optional<std::string> gshadow;
        std::string passwd;
        std::string refusal;  // empty: the group is the client's
    };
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
        {"another group with its gid first", std::string(ROOT_GROUPS) + "twin:x:900:\ntavik:x:900:\n", std::nullopt,
         USERS, "socket group 'tavik' shares its gid 900 with group 'twin'" + alone},
        {"listed twice", fine + "tavik:x:901:\n", std::nullopt, USERS,
         "socket group 'tavik' is listed more than once in " + dir.file("group")},
        {"a primary group", fine, std::nullopt, std::string(USERS) + "svc:x:999:900::/:/usr/sbin/nologin\n",
         "socket group 'tavik' is the primary group of svc" + alone},
    };
    for (const Case& c : cases) {
        setUp(c.group, c.gshadow, c.passwd);
        ClientGroup group("tavik", files());
        EXPECT_EQ(group.refusal(), c.refusal) << c.what;
        EXPECT_EQ(group.gid(), c.refusal.empty() ? std::optional<gid_t>(900) : std::nullopt) << c.what;
    }
}

TEST_F(Accounts, UnreadableFilesAreRefusals) {
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:\n", std::nullopt, USERS);
    ASSERT_EQ(::mkdir(dir.file("gshadow").c_str(), 0700), 0);  // there, but not a file that can be read
    EXPECT_EQ(ClientGroup("tavik", files()).refusal(), "cannot read " + dir.file("gshadow") + ": Is a directory");
    ASSERT_EQ(::rmdir(dir.file("gshadow").c_str()), 0);
    std::remove(dir.file("passwd").c_str());
    EXPECT_EQ(ClientGroup("tavik", files()).refusal(),
              "cannot read " + dir.file("passwd") + ": No such file or directory");
}

// A member list longer than the reader's first buffer is read whole.
TEST_F(Accounts, LongEntriesAreReadWhole) {
    std::string members;
    for (int i = 0; i < 4000; ++i) members += (i ? "," : "") + std::string("user") + std::to_string(i);
    setUp(std::string(ROOT_GROUPS) + "big:x:901:" + members + "\ntavik:x:900:\n", "big:!::" + members + "\n",
          USERS);
    EXPECT_EQ(ClientGroup("tavik", files()).refusal(), "");
    setUp(std::string(ROOT_GROUPS) + "tavik:x:900:" + members + "\n", std::nullopt, USERS);
    const std::string refusal = ClientGroup("tavik", files()).refusal();
    EXPECT_THAT(refusal, HasSubstr("user0, user1,"));
    EXPECT_THAT(refusal, HasSubstr("user3999)"));
}

// The files are read again once any of them changes, however it was changed, and only then.
TEST_F(Accounts, ChangedFilesAreReadAgain) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    setUp(fine, "tavik:!::\n", USERS);
    ClientGroup group("tavik", files());
    EXPECT_EQ(group.refusal(), "");

    write("gshadow", "tavik:!::mallory\n");
    EXPECT_THAT(group.refusal(), HasSubstr("has members in"));
    write("gshadow", "tavik:!::\n");
    EXPECT_EQ(group.refusal(), "");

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
    EXPECT_EQ(group.refusal(), "socket group 'tavik' now has gid 901, not the socket's 900");
    EXPECT_EQ(group.gid(), 900u);

    write("group", fine);
    EXPECT_EQ(group.refusal(), "");
}

class Allowing final : public PeerCheck {
  public:
    PeerDecision check(int) const override { return {true, {}}; }
};

// While the group is unfit every peer is refused, whatever the check behind says; each change of the
// verdict is logged once.
TEST_F(Accounts, GuardRefusesEveryPeerWhileTheGroupIsUnfit) {
    const std::string fine = std::string(ROOT_GROUPS) + "tavik:x:900:\n";
    setUp(fine, std::nullopt, USERS);
    ClientGroup group("tavik", files());
    ASSERT_EQ(group.refusal(), "");
    std::vector<std::string> lines;
    const ClientGroupGuard guard(group, std::make_unique<Allowing>(), [&](const std::string& l) { lines.push_back(l); });

    EXPECT_TRUE(guard.check(-1).allowed);
    write("gshadow", "tavik:!::mallory\n");
    for (int i = 0; i < 3; ++i) {
        const PeerDecision d = guard.check(-1);
        EXPECT_FALSE(d.allowed);
        EXPECT_THAT(d.reason, HasSubstr("has members in " + dir.file("gshadow") + " (mallory)"));
    }
    write("gshadow", "tavik:!::\n");
    EXPECT_TRUE(guard.check(-1).allowed);
    EXPECT_THAT(lines, ElementsAre("socket group 'tavik' has members in " + dir.file("gshadow") +
                                       " (mallory); it must be the client's alone; refusing every client until "
                                       "it is mended",
                                   "socket group 'tavik' is the client's alone again; serving"));
}

}  // namespace
}  // namespace tavik_helper
