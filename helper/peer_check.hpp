#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavik_helper {

inline constexpr std::string_view PEER_REFUSED_ERROR = "unauthorized client";

// Whether a connected peer may use the helper; reason says why not (for the log, never for the peer).
struct PeerDecision {
    bool allowed = false;
    std::string reason;
    // The peer's effective uid when it connected, where the check knows it: the one user whose accounts
    // a connection has looked up.
    std::optional<uid_t> uid;
};

// The check run on every accepted connection before its request is read. The Linux form below reads the
// credentials the kernel recorded when the peer connected; a macOS form would take the peer's audit token
// and check the code signature against the application's requirement behind this same interface.
class PeerCheck {
  public:
    virtual ~PeerCheck() = default;
    virtual PeerDecision check(int connectionFd) const = 0;
};

struct PeerPolicy {
    // The desktop client's own group: its executable is installed setgid to it and no user is a member,
    // so only that executable's processes (and root) can hold it as their effective gid.
    gid_t clientGroup = 0;
    // systemd-logind's record of the console seat; its ACTIVE_UID is the user at the console.
    std::string consoleSeatFile = "/run/systemd/seats/seat0";
};

// Passes a peer whose credentials at connect time (SO_PEERCRED: effective uid and gid, fixed by the
// kernel when connect ran) show the client group as its effective gid and root or the console user as
// its effective uid. What the process did after connecting (exec, a preloaded library, a debugger) cannot
// change them: the setgid executable runs in secure-execution mode, which ignores LD_PRELOAD and bars
// ptrace by the user, and a process that connected without the group keeps that record whatever it execs.
class LinuxPeerCheck final : public PeerCheck {
  public:
    explicit LinuxPeerCheck(PeerPolicy policy) : policy_(std::move(policy)) {}
    PeerDecision check(int connectionFd) const override;

  private:
    PeerPolicy policy_;
};

// ACTIVE_UID of a seat file's text; nullopt when absent or malformed.
std::optional<uid_t> parseSeatActiveUid(std::string_view contents);

// The console user's uid, or nullopt when there is none (no seat file, no active session).
std::optional<uid_t> consoleUid(const std::string& seatFile);

}  // namespace tavik_helper
