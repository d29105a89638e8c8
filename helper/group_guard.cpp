#include "helper/group_guard.hpp"

namespace tavik_helper {

namespace {

PeerDecision refuse(std::string reason) {
    return {false, std::move(reason), std::nullopt};
}

const std::string UNFIT = "since the socket group was found unfit: ";

}  // namespace

std::string GroupVerdict::foundUnfit(const std::string& why) {
    std::string first;
    {
        const std::lock_guard lock(mutex_);
        if (!unfit_.empty()) return unfit_;
        unfit_ = first = why;
    }
    // A user could hold the group: whatever is mended later, a process of theirs may have made a setgid
    // file of it meanwhile, and that file would give the group to anyone who runs it.
    if (log_) {
        log_(first +
             "; refusing every client until the helper is restarted: a process that held the group meanwhile "
             "may have made a setgid file of it, so the group has to be made anew with a new gid");
    }
    return first;
}

std::string GroupVerdict::unfit() const {
    const std::lock_guard lock(mutex_);
    return unfit_;
}

void GroupVerdict::setUnread(const std::string& why) {
    const std::lock_guard lock(mutex_);
    unread_ = why;
}

std::string GroupVerdict::unread() const {
    const std::lock_guard lock(mutex_);
    return unread_;
}

PeerDecision ClientGroupGuard::check(int connectionFd) const {
    if (std::string why = verdict_.unfit(); !why.empty()) return refuse(UNFIT + why);
    PeerDecision peer = inner_->check(connectionFd);
    if (!peer.allowed) return peer;
    const std::string& why = group_.refusalFor(peer.uid);
    if (!why.empty() && !group_.unread()) return refuse(UNFIT + verdict_.foundUnfit(why));
    const std::string unread = why.empty() ? verdict_.unread() : why;
    if (unread != logged_) {
        if (log_) {
            log_(unread.empty() ? "socket group '" + group_.name() + "' is the client's alone again; serving"
                                : unread + "; refusing every client until it is mended");
        }
        logged_ = unread;
    }
    if (!unread.empty()) return refuse("while the socket group cannot be checked: " + unread);
    return peer;
}

}  // namespace tavik_helper
