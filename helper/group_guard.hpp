#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "helper/client_group.hpp"
#include "helper/peer_check.hpp"
#include "helper/protocol.hpp"

namespace tavik_helper {

// What the serving thread and the watcher (group_watch.hpp) share about the client group: whether it
// was ever found unfit, and why the watcher last could not read the accounts. Each call holds the lock
// only to copy a few strings: never across a look at the accounts, nor while logging.
class GroupVerdict {
  public:
    explicit GroupVerdict(Logger log) : log_(std::move(log)) {}

    // Records that a user could hold the group; returns why it was first found so. The first finding is
    // logged once, with what it takes to serve again.
    std::string foundUnfit(const std::string& why);
    // Why the group was found unfit; empty while it never was.
    std::string unfit() const;

    // The watcher's last walk: why it could not read the accounts, or empty when it could.
    void setUnread(const std::string& why);
    std::string unread() const;

  private:
    mutable std::mutex mutex_;
    std::string unfit_;
    std::string unread_;
    Logger log_;
};

// A peer check behind the client group: while the group is not the client's alone, every peer is refused,
// whatever the check behind would say. Once a user could hold the group, that lasts until the helper is
// restarted: mending the accounts does not undo a setgid file that one of their processes may have made
// of the group meanwhile. While the accounts only cannot be read, peers are refused until they can; each
// change of that verdict is logged once.
//
// The check behind comes first: a peer it refuses costs no look at the accounts, so refused peers that
// connect over and over hold up nobody. A peer it passes costs what concerns that peer and the group
// (ClientGroup::refusalFor); every other account is the watcher's, whose verdict applies to every peer.
// Used from the serving thread alone.
class ClientGroupGuard final : public PeerCheck {
  public:
    ClientGroupGuard(ClientGroup& group, GroupVerdict& verdict, std::unique_ptr<PeerCheck> inner, Logger log)
        : group_(group), verdict_(verdict), inner_(std::move(inner)), log_(std::move(log)) {}
    PeerDecision check(int connectionFd) const override;

  private:
    ClientGroup& group_;
    GroupVerdict& verdict_;
    std::unique_ptr<PeerCheck> inner_;
    Logger log_;
    mutable std::string logged_;
};

}  // namespace tavik_helper
