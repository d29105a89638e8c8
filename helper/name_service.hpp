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
    // The groups a login gives them: in a walk, the client group among them whenever a login gets it
    // (a group that systemd's memberships give only under another name and gid is not always there).
    std::vector<gid_t> groups;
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

// The system's own name service, each source that /etc/nsswitch.conf names asked alone (name_source.hpp):
// what each lists, what systemd's finds under the names of its drop-in records (which it lists only under
// their numbers), and the group's name and gid in every source, so that neither an action item that ends
// the C library's listing nor an entry of an earlier source that answers a lookup first hides what a later
// source holds. Each user's groups at login are those whose entries name them, read once for all users,
// and what each login source that answers logins its own way adds, asked user by user of that source
// alone: a walk's cost grows with users plus groups, not with their product, unless a directory is among
// the login sources.
std::string readSystemNameService(const std::string& name, gid_t gid, NameServiceView& view);

// The system's own name service asked only about the group and one user, through the C library's chain of
// sources: getgrnam, getgrgid, getpwuid and that user's getgrouplist.
std::string lookUpSystemNameService(const std::string& name, gid_t gid, std::optional<uid_t> uid,
                                    NameServiceView& view);

inline NameService systemNameService() {
    return {readSystemNameService, lookUpSystemNameService};
}

// Where systemd's name service finds the JSON records dropped in by hand (nss-systemd). It lists a record
// only under its number (UID.user, GID.group), yet finds one by its name as well: a record dropped
// without its number-named link still gives its user their groups at login.
inline constexpr std::array<const char*, 5> SYSTEMD_RECORD_DIRS = {
    "/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/lib/userdb", "/usr/local/lib/userdb"};

}  // namespace tavik_helper
