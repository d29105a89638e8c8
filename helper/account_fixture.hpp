#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/client_group.hpp"
#include "helper/group_guard.hpp"
#include "helper/peer_check.hpp"
#include "helper/test_support.hpp"

namespace tavik_helper::testing_support {

inline constexpr const char* ROOT_GROUPS = "root:x:0:\nusers:x:100:alice,bob\n";
inline constexpr const char* USERS =
    "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:100::/home/alice:/bin/bash\n";

// Account files in a private directory, and a name service that says what `listed` holds: all of it to
// a walk, and to a lookup what a lookup of the group's name and gid and of one uid would find. It may be
// asked from another thread than the test's (the watcher's): what it reads is changed under `mutex`.
class Accounts : public ::testing::Test {
  protected:
    AccountFiles files() const {
        return {dir.file("group"), dir.file("gshadow"), dir.file("passwd"), dir.file("subgid"),
                dir.file("nsswitch.conf")};
    }
    NameService nameService() {
        return {[this](const std::string&, gid_t, NameServiceView& view) {
                    std::function<void()> hook;
                    std::string failure;
                    {
                        const std::lock_guard lock(mutex);
                        if (mustNotAsk) ADD_FAILURE() << "the name service was walked";
                        ++walks;
                        view = listed;
                        failure = nameServiceFailure;
                        hook = duringWalk;
                    }
                    if (hook) hook();  // on the walking thread, with nothing locked
                    return failure;
                },
                [this](const std::string& name, gid_t gid, std::optional<uid_t> uid, NameServiceView& view) {
                    const std::lock_guard lock(mutex);
                    if (mustNotAsk)
                        ADD_FAILURE() << "the name service was asked about uid " << uid.value_or(-1);
                    ++lookups;
                    view = {};
                    for (const GroupRecord& g : listed.groups) {
                        if (g.name == name || g.gid == gid) view.groups.push_back(g);
                    }
                    for (const UserRecord& u : listed.users) {
                        if (uid && u.uid == *uid) view.users.push_back(u);
                    }
                    return nameServiceFailure;
                }};
    }
    ClientGroup group() { return ClientGroup("tavik", files(), nameService()); }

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
    void setUp(const std::string& group, const std::optional<std::string>& gshadow,
               const std::string& passwd) {
        write("group", group);
        std::remove(dir.file("gshadow").c_str());
        if (gshadow) write("gshadow", *gshadow);
        write("passwd", passwd);
    }
    void setListed(NameServiceView view, std::string failure = {}) {
        const std::lock_guard lock(mutex);
        listed = std::move(view);
        nameServiceFailure = std::move(failure);
    }
    // What each later walk does before it answers (waits for a source, uses CPU), or nothing.
    void setDuringWalk(std::function<void()> hook) {
        const std::lock_guard lock(mutex);
        duringWalk = std::move(hook);
    }

    TempDir dir;
    std::mutex mutex;
    NameServiceView listed;
    std::string nameServiceFailure;
    std::function<void()> duringWalk;
    bool mustNotAsk = false;
    int walks = 0;    // whole walks of the name service
    int lookups = 0;  // lookups of the group and one user
};

// A peer check that passes every peer as the user `uid`.
class Allowing final : public PeerCheck {
  public:
    explicit Allowing(uid_t uid = 1000) : uid_(uid) {}
    PeerDecision check(int) const override { return {true, {}, uid_}; }

  private:
    uid_t uid_;
};

// A guard over its own copy of a group found fit at start-up, the verdict it may share with a watcher,
// and the lines either logs, from whichever thread.
struct Guarded {
    Guarded(const ClientGroup& started, std::unique_ptr<PeerCheck> inner)
        : group(started), verdict(logger()), guard(group, verdict, std::move(inner), logger()) {}
    Logger logger() {
        return [this](const std::string& line) {
            const std::lock_guard lock(linesMutex);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(linesMutex);
        return lines_;
    }

    std::mutex linesMutex;
    std::vector<std::string> lines_;
    ClientGroup group;
    GroupVerdict verdict;
    const ClientGroupGuard guard;
};

inline const std::string UNFIT_NOTICE =
    "; refusing every client until the helper is restarted: a process that held the group meanwhile may have "
    "made a setgid file of it, so the group has to be made anew with a new gid";

}  // namespace tavik_helper::testing_support
