#pragma once
// A limit on a log line that outside input can trigger once per packet (a relay sending frames that do not
// decode, say): at most `burst` lines per `window`, the rest counted. The count of lines held back is
// reported, as a line of its own, just before the next line that is let through, so nothing is lost
// silently and a flood costs a few lines per window instead of one per packet.
//
//   LogLimit limit;   // a member, one per kind of line
//   if (log::admit_line(limit, log::Level::Warn, kTarget)) TAVIK_LOG_WARN(kTarget, ...);
//
// Thread-safe; time is passed in so that tests can move it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavik_base::log {

class LogLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kDefaultBurst = 5;
    static constexpr std::chrono::seconds kDefaultWindow{10};

    explicit LogLimit(std::size_t burst = kDefaultBurst, Clock::duration window = kDefaultWindow)
        : burst_(burst), window_(window) {}

    // None: hold this line back (it is counted). A value: log it, after a line reporting that many lines held
    // back when the value is not 0.
    std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (!started_ || now - window_start_ >= window_) {
            started_ = true;
            window_start_ = now;
            in_window_ = 0;
        }
        if (in_window_ >= burst_) {
            ++held_back_;
            return std::nullopt;
        }
        ++in_window_;
        const std::uint64_t held = held_back_;
        held_back_ = 0;
        return held;
    }

private:
    std::mutex mutex_;
    std::size_t burst_;
    Clock::duration window_;
    Clock::time_point window_start_{};
    bool started_ = false;
    std::size_t in_window_ = 0;
    std::uint64_t held_back_ = 0;
};

// Whether to log a limited line of `level` for `target` now. When lines were held back before it, a line
// of the same level saying how many goes out first. A line no sink would show is neither logged nor counted.
inline bool admit_line(LogLimit& limit, Level level, std::string_view target,
                       LogLimit::Clock::time_point now = LogLimit::Clock::now()) {
    if (!enabled(level, target)) return false;
    const auto held = limit.admit(now);
    if (!held) return false;
    if (*held > 0) emit(level, target, fmt::format("{} more lines like the next were not logged", *held));
    return true;
}

}  // namespace tavik_base::log
