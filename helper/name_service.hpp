#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik_helper {

struct GroupRecord {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

struct UserRecord {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;              // the primary group
    std::vector<gid_t> groups;  // every group a login gives them
};

// What the system's name service says about users and groups, through every source nsswitch.conf lists
// (the files, systemd's user records, a directory), as logins, newgrp and sg see them.
struct NameServiceView {
    std::vector<GroupRecord> groups;
    std::vector<UserRecord> users;
};

// The two ways the helper reads the name service; each fills the view for the group's name and gid and
// returns empty, or why it could not.
struct NameService {
    // Every group and user the sources list, and those that only a lookup finds (a source that cannot
    // list its entries): its cost grows with the number of accounts, so only the watcher asks it.
    std::function<std::string(const std::string& name, gid_t gid, NameServiceView& view)> everyone;
    // The group under its name and under its gid, and the one user `uid` (none where it is nullopt or the
    // name service does not know it) with the groups a login gives them: what a connection asks, whatever
    // the number of accounts.
    std::function<std::string(const std::string& name, gid_t gid, std::optional<uid_t> uid,
                              NameServiceView& view)>
        oneUser;
};

// The system's own name service: getpwent and getgrent for what its sources list, and lookups of the
// group's name and gid and of the names of systemd's drop-in records (which it lists only under their
// numbers) for what they do not. Each user's groups at login are those that list them, read once for all
// users, and what the sources that give memberships another way add (membershipOnlySources), asked user by
// user of those sources alone: a walk's cost grows with users plus groups, not with their product.
std::string readSystemNameService(const std::string& name, gid_t gid, NameServiceView& view);

// The system's own name service asked only about the group and one user: getgrnam, getgrgid, getpwuid
// and that user's getgrouplist.
std::string lookUpSystemNameService(const std::string& name, gid_t gid, std::optional<uid_t> uid,
                                    NameServiceView& view);

// Adds to `user.groups` what a login of theirs gets from the one source `source` (a service name of
// nsswitch.conf) alone: its module's own answer, which getgrouplist would ask. False, adding nothing,
// where the source has no module or its module no such answer.
bool addSourceLoginGroups(const std::string& source, UserRecord& user);

inline NameService systemNameService() {
    return {readSystemNameService, lookUpSystemNameService};
}

// Where systemd's name service finds the JSON records dropped in by hand (nss-systemd). It lists a record
// only under its number (UID.user, GID.group), yet finds one by its name as well: a record dropped
// without its number-named link still gives its user their groups at login.
inline constexpr std::array<const char*, 5> SYSTEMD_RECORD_DIRS = {
    "/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/lib/userdb", "/usr/local/lib/userdb"};

}  // namespace tavik_helper
