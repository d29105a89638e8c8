#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/name_service.hpp"

namespace tavik_helper {

// The local account files that say who can hold a group; tests point them at fixtures.
struct AccountFiles {
    std::string group = "/etc/group";
    std::string gshadow = "/etc/gshadow";  // may be missing: then no group has shadow entries
    std::string passwd = "/etc/passwd";
    std::string subgid = "/etc/subgid";           // may be missing: then nobody has subordinate gids
    std::string nsswitch = "/etc/nsswitch.conf";  // may be missing: then the subordinate gids are the files'
};

// The socket group is the client's identity only while no user can make it the effective gid of a
// program of their own. A user can when they are a member (newgrp, sg; or a file of theirs made setgid to
// it), in /etc/group or only in /etc/gshadow; when they administer it (they can add members); when the
// group has a password (anyone who knows it can newgrp); when another group has the same gid (its members
// hold the gid under another name); when it is their primary group; and when its gid lies in a
// subordinate gid range of theirs (newgidmap maps it into a user namespace of theirs). No password means
// an empty field, one that begins with "!" or "*" (no password hash does, so none can match), and in
// /etc/group also the "x" that sends the reader to /etc/gshadow. The group must be listed once, in the
// local files, and once in the name service, where no user may have it as primary group or get it at
// login, no group may be listed with its name and members or with its gid under another name.
//
// Not safe to share between threads: each thread that judges the group has its own.
class ClientGroup {
  public:
    explicit ClientGroup(std::string name, AccountFiles files = {},
                         NameService nameService = systemNameService());

    // Why the group is not the client's alone now, or empty when it is, by the files and by every account
    // the name service has: a walk whose cost grows with their number, for start-up and the watcher, never
    // for a connection. The files are read again only when one of them has changed since the last look
    // (its device, inode, size, modification or change time), which otherwise costs five stat calls; the
    // name service, which has sources with no file to watch, is asked every time. A gid other than the one
    // first found is a refusal too: the socket file belongs to that one.
    const std::string& refusal();

    // The same by the files and by what the name service says of the group itself (under its name and its
    // gid) and of the one user `uid` (their primary group and the groups a login gives them): what a
    // connection costs, the same whatever the number of accounts.
    const std::string& refusalFor(std::optional<uid_t> uid);

    // Whether the refusal says only that the accounts could not be read: nobody was seen who could hold
    // the group.
    bool unread() const { return unread_; }

    // The gid the first look found; nullopt when the group has never been found.
    std::optional<gid_t> gid() const { return gid_; }
    const std::string& name() const { return name_; }
    const AccountFiles& files() const { return files_; }

  private:
    struct Stamp {
        int err = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{}, ctime{};
        bool operator==(const Stamp& other) const;
    };
    std::vector<Stamp> stamps() const;
    const std::string& judge(const std::function<std::string(gid_t, NameServiceView&)>& askNameService);

    std::string name_;
    AccountFiles files_;
    NameService nameService_;
    std::optional<gid_t> gid_;
    std::optional<std::vector<Stamp>> seen_;
    std::string filesRefusal_;  // the last reading of the files
    bool filesUnread_ = false;
    gid_t filesGid_ = 0;
    std::string subidUnread_;  // why the subordinate gids of a source other than the files are not read
    std::string refusal_;
    bool unread_ = false;
};

}  // namespace tavik_helper
