/*
 * Decides on a connected socket's peer from the credentials the kernel holds for that connection
 * and the uid in a seat file. The check stops at the first test that fails: credentials readable,
 * then effective gid, then uid. The seat file is read again in each check that needs it, so a
 * change of console user counts from the next check on.
 */
#include "helper/peer_check.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavik_helper {

namespace {

PeerDecision refuse(std::string reason) {
    return {false, std::move(reason), std::nullopt};
}

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    // from_chars skips no spaces and takes no '+', nor a '-' for an unsigned type. Trailing text
    // leaves `end` short ("10x0" stops at the x), and a value too large for T sets ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What the peer's pid runs now, for the log only: the pid may have exec'd or been reused since it
// connected, and nothing is decided on it.
std::string runningNow(pid_t pid) {
    if (pid <= 0) return "unknown";
    char exe[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
    // readlink adds no terminator and cuts a long path silently, so a full buffer is treated as
    // unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) return "unknown";
    return std::string(exe, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<uid_t> parseSeatActiveUid(std::string_view contents) {
    std::optional<uid_t> uid;
    std::istringstream in{std::string(contents)};
    std::string line;
    while (std::getline(in, line)) {
        // 11 is the length of "ACTIVE_UID=". The last such line decides: a malformed one after a
        // good one leaves no uid.
        if (line.starts_with("ACTIVE_UID=")) uid = parseDecimal<uid_t>(std::string_view(line).substr(11));
    }
    return uid;
}

std::optional<uid_t> consoleUid(const std::string& seatFile) {
    std::ifstream in(seatFile);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parseSeatActiveUid(text.str());
}

PeerDecision LinuxPeerCheck::check(int connectionFd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return refuse(std::string("peer credentials unavailable: ") + std::strerror(errno));
    }
    // Called only when refusing, so an allowed peer costs no look into /proc.
    const auto who = [&cred] {
        return "uid=" + std::to_string(cred.uid) + " gid=" + std::to_string(cred.gid) +
               " pid=" + std::to_string(cred.pid) + " (now running " + runningNow(cred.pid) + "): ";
    };
    // Root is held to this too; being uid 0 only spares a peer the console test below.
    if (cred.gid != policy_.clientGroup) {
        return refuse(who() + "connected without the client group " + std::to_string(policy_.clientGroup));
    }
    if (cred.uid != 0) {
        const auto console = consoleUid(policy_.consoleSeatFile);
        // No console user refuses here as well, so without a readable seat file only root gets
        // through.
        if (!console || *console != cred.uid) return refuse(who() + "neither root nor the console user");
    }
    return {true, {}, cred.uid};
}

}  // namespace tavik_helper
