#pragma once

#include <sys/types.h>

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
};

// The socket group is the client's identity only while no user can make it the effective gid of a
// program of their own. A user can when they are a member (newgrp, sg; or a file of theirs made setgid to
// it), in /etc/group or only in /etc/gshadow; when they administer it (they can add members); when the
// group has a password (anyone who knows it can newgrp); when another group has the same gid (its members
// hold the gid under another name); and when it is their primary group. No password means an empty field,
// one that begins with "!" or "*" (no password hash does, so none can match), and in /etc/group also the
// "x" that sends the reader to /etc/gshadow. The group must be listed once, in the local files.
class ClientGroup {
  public:
    explicit ClientGroup(std::string name, AccountFiles files = {});

    // Why the group is not the client's alone now, or empty when it is. The files are read again only when
    // one of them has changed since the last look (its device, inode, size, modification or change time),
    // so asking on every connection costs three stat calls. A gid other than the one first found is a
    // refusal too: the socket file belongs to that one.
    const std::string& refusal();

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
    std::optional<gid_t> gid_;
    std::optional<std::vector<Stamp>> seen_;
    std::string refusal_;
};

// A peer check behind the client group: while the group is not the client's alone, every peer is refused,
// whatever the check behind would say. Each change of that verdict is logged once.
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
};

}  // namespace tavik_helper
