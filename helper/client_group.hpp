#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/peer_check.hpp"
#include "helper/protocol.hpp"

namespace tavik_helper {

// The local account files that say who can hold a group; tests point them at fixtures.
struct AccountFiles {
    std::string group = "/etc/group";
    std::string gshadow = "/etc/gshadow";  // may be missing: then no group has shadow entries
    std::string passwd = "/etc/passwd";
    std::string subgid = "/etc/subgid";           // may be missing: then nobody has subordinate gids
    std::string nsswitch = "/etc/nsswitch.conf";  // may be missing: then the subordinate gids are the files'
};

struct GroupRecord {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

struct UserRecord {
    std::string name;
    gid_t gid = 0;              // the primary group
    std::vector<gid_t> groups;  // every group a login gives them (getgrouplist)
};

// What the system's name service says about users and groups, through every source nsswitch.conf lists
// (the files, systemd's user records, a directory), as logins, newgrp and sg see them: every group and
// user the sources list, and those that only a lookup finds (a source that cannot list its entries).
struct NameServiceView {
    std::vector<GroupRecord> groups;
    std::vector<UserRecord> users;
};

// Fills the view for the group's name and gid; empty, or why it could not.
using NameService = std::function<std::string(const std::string& name, gid_t gid, NameServiceView& view)>;

// The system's own name service: getpwent and getgrent for what its sources list, getgrouplist for each
// user, and lookups of the group's name and gid and of the names of systemd's drop-in records (which it
// lists only under their numbers) for what they do not.
std::string readSystemNameService(const std::string& name, gid_t gid, NameServiceView& view);

// The socket group is the client's identity only while no user can make it the effective gid of a
// program of their own. A user can when they are a member (newgrp, sg; or a file of theirs made setgid to
// it), in /etc/group or only in /etc/gshadow; when they administer it (they can add members); when the
// group has a password (anyone who knows it can newgrp); when another group has the same gid (its members
// hold the gid under another name); when it is their primary group; and when its gid lies in a
// subordinate gid range of theirs (newgidmap maps it into a user namespace of theirs). No password means
// an empty field, one that begins with "!" or "*" (no password hash does, so none can match), and in
// /etc/group also the "x" that sends the reader to /etc/gshadow. The group must be listed once, in the local
// files, and once in the name service, where no user may have it as primary group or get it at login, no
// group may be listed with its name and members or with its gid under another name.
class ClientGroup {
  public:
    explicit ClientGroup(std::string name, AccountFiles files = {},
                         NameService nameService = readSystemNameService);

    // Why the group is not the client's alone now, or empty when it is. The files are read again only when
    // one of them has changed since the last look (its device, inode, size, modification or change time),
    // so asking on every connection costs five stat calls for them; the name service, which has sources
    // with no file to watch, is asked every time. A gid other than the one first found is a refusal too:
    // the socket file belongs to that one.
    const std::string& refusal();

    // Whether the refusal says only that the accounts could not be read: nobody was seen who could hold
    // the group.
    bool unread() const { return unread_; }

    // The gid the first look found; nullopt when the group has never been found.
    std::optional<gid_t> gid() const { return gid_; }
    const std::string& name() const { return name_; }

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

// A peer check behind the client group: while the group is not the client's alone, every peer is refused,
// whatever the check behind would say. Once a user could hold the group, that lasts until the helper is
// restarted: mending the accounts does not undo a setgid file that one of their processes may have made
// of the group meanwhile. The group is then not looked at again, and the helper says once that it has to
// be made anew. While the accounts only cannot be read, peers are refused until they can; each change of
// that verdict is logged once.
class ClientGroupGuard final : public PeerCheck {
  public:
    ClientGroupGuard(ClientGroup& group, std::unique_ptr<PeerCheck> inner, Logger log)
        : group_(group), inner_(std::move(inner)), log_(std::move(log)) {}
    PeerDecision check(int connectionFd) const override;

  private:
    ClientGroup& group_;
    std::unique_ptr<PeerCheck> inner_;
    Logger log_;
    mutable std::string logged_;
    mutable std::string unfit_;  // why the group was found unfit; empty while it never was
};

}  // namespace tavik_helper
