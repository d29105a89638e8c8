#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik_helper {

inline constexpr std::string_view PEER_REFUSED_ERROR = "unauthorized client";

// Whether a connected peer may use the helper; reason says why not (for the log, never for the peer).
struct PeerDecision {
    bool allowed = false;
    std::string reason;
};

// The check run on every accepted connection before its request is read. The Linux form below asks
// the kernel for the peer's credentials and process; a macOS form would take the peer's audit token
// and check the code signature against the application's requirement behind this same interface.
class PeerCheck {
  public:
    virtual ~PeerCheck() = default;
    virtual PeerDecision check(int connectionFd) const = 0;
};

struct PeerPolicy {
    // Resolved paths of the executables whose processes may connect (fixed when the helper is built).
    std::vector<std::string> allowedExecutables;
    // systemd-logind's record of the console seat; its ACTIVE_UID is the user at the console.
    std::string consoleSeatFile = "/run/systemd/seats/seat0";
};

// Passes a peer whose effective uid is root or the console user's and whose process, pinned by a pidfd
// so that a recycled pid cannot stand in for it, runs an allowed executable owned by root and writable
// by nobody else. Anything that cannot be determined refuses the peer.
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

// Empty when the executable the peer runs (its resolved path and the file it was started from) is an
// allowed one, owned by root and writable by nobody else; otherwise why not.
std::string executableRefusal(const std::string& exePath, const struct stat& running,
                              const std::vector<std::string>& allowed);

}  // namespace tavik_helper
