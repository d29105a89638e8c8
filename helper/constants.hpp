#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tavik_helper {

inline constexpr std::string_view HELPER_VERSION = "2.0.0-alpha.1";
inline constexpr std::string_view SOCKET_PATH = "/var/run/tavikvpn-helper.sock";
inline constexpr std::string_view LOG_PATH = "/var/log/tavikvpn-helper.log";

// Pending connections the kernel queues while the single thread is busy with one client.
inline constexpr int LISTEN_BACKLOG = 5;
inline constexpr std::size_t READ_CHUNK = 4096;

// A client gets this long to send its whole request and half-close; beyond it, or beyond the size limit,
// the connection is dropped without a reply so that one client cannot hold the helper for ever.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10'000};
inline constexpr std::size_t REQUEST_SIZE_LIMIT = 8 * 1024 * 1024;
// And this long to take the whole reply; a client that does not read is dropped with its reply unfinished.
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{10'000};
// What a refused peer had already queued when its refusal was written: read and dropped without waiting
// for more, so that closing does not reset its stream, but only this much.
inline constexpr std::size_t REFUSED_DRAIN_LIMIT = REQUEST_SIZE_LIMIT;

// Refusal log lines: at most this many per window; the rest are counted and the count is logged with
// the next line let through.
inline constexpr std::size_t REFUSAL_LOG_BURST = 10;
inline constexpr std::chrono::seconds REFUSAL_LOG_WINDOW{60};

// The watcher's walks of every account (group_watch.hpp): at once after a change of a file or directory
// it watches, once the changes have been quiet this long (a file rewritten in place is then whole again);
// and otherwise after this period, for the name service's sources that have no file. Whatever sets a walk
// off, the CPU time of walking is at most 1 / GROUP_WALK_SHARE of the watcher's time.
inline constexpr std::chrono::milliseconds GROUP_CHANGE_QUIET{20};
inline constexpr std::chrono::milliseconds GROUP_WALK_PERIOD{2'000};
inline constexpr unsigned GROUP_WALK_SHARE = 10;

inline constexpr std::string_view SCRIPT_DIR = "/tmp";
inline constexpr std::string_view SCRIPT_PREFIX = "tavikvpn-helper-script-";
inline constexpr std::string_view SCRIPT_SUFFIX = ".sh";
// Where a file system without unnamed files has the script written before it is moved to its name: a
// fresh 0700 directory beside it, named from this prefix and six random characters.
inline constexpr std::string_view SCRIPT_STAGING_PREFIX = "tavikvpn-helper-staging-";
inline constexpr std::string_view SCRIPT_SHELL = "/bin/bash";
inline constexpr std::string_view SCRIPT_PATH_ENV =
    "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";

}  // namespace tavik_helper
