#include "helper/peer_check.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "helper/posix.hpp"

namespace tavik_helper {

namespace {

// Linux 6.5 and later; Debian 12's headers predate it.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

PeerDecision refuse(std::string reason) {
    return {false, std::move(reason)};
}

std::string errnoText(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The pid a pidfd refers to, from the kernel's fdinfo; -1 once the process has been reaped.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Pid:")) {
            std::string_view value(line);
            value.remove_prefix(4);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return parseDecimal<pid_t>(value);
        }
    }
    return std::nullopt;
}

bool stillAlive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

std::optional<uid_t> parseSeatActiveUid(std::string_view contents) {
    std::optional<uid_t> uid;
    std::istringstream in{std::string(contents)};
    std::string line;
    while (std::getline(in, line)) {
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

std::string executableRefusal(const std::string& exePath, const struct stat& running,
                              const std::vector<std::string>& allowed) {
    for (const auto& entry : allowed) {
        char resolved[PATH_MAX];
        if (::realpath(entry.c_str(), resolved) == nullptr || exePath != resolved) continue;
        struct stat st {};
        if (::stat(resolved, &st) != 0) return errnoText("cannot stat " + exePath, errno);
        if (st.st_dev != running.st_dev || st.st_ino != running.st_ino) {
            return "peer runs a file that is no longer " + exePath;
        }
        if (!S_ISREG(st.st_mode)) return exePath + " is not a regular file";
        if (st.st_uid != 0) return exePath + " is not owned by root";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return exePath + " is writable by others";
        return {};
    }
    return "executable " + exePath + " is not allowed";
}

PeerDecision LinuxPeerCheck::check(int connectionFd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return refuse(errnoText("peer credentials unavailable", errno));
    }
    const std::string who = "uid=" + std::to_string(cred.uid) + " pid=" + std::to_string(cred.pid) + ": ";
    if (cred.pid <= 0) return refuse(who + "peer process unknown");
    if (cred.uid != 0) {
        const auto console = consoleUid(policy_.consoleSeatFile);
        if (!console || *console != cred.uid) return refuse(who + "neither root nor the console user");
    }

    UniqueFd pidfd;
    len = sizeof pidfd.fd;
    if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd.fd, &len) != 0) {
        return refuse(who + errnoText("peer process identity unavailable", errno));
    }
    if (pidOfPidfd(pidfd.fd) != cred.pid) return refuse(who + "peer process has gone");

    const std::string procExe = "/proc/" + std::to_string(cred.pid) + "/exe";
    char exe[PATH_MAX];
    const ssize_t n = ::readlink(procExe.c_str(), exe, sizeof exe);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) {
        return refuse(who + errnoText("peer executable unknown", n < 0 ? errno : ENAMETOOLONG));
    }
    struct stat running {};
    if (::stat(procExe.c_str(), &running) != 0)
        return refuse(who + errnoText("peer executable unknown", errno));
    std::string reason =
        executableRefusal(std::string(exe, static_cast<std::size_t>(n)), running, policy_.allowedExecutables);
    if (!reason.empty()) return refuse(who + reason);
    // A process that is still alive now held its pid throughout, so /proc described the peer itself.
    if (!stillAlive(pidfd.fd)) return refuse(who + "peer process exited during the check");
    return {true, {}};
}

}  // namespace tavik_helper
