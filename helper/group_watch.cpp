#include "helper/group_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tavik_helper {

namespace {

using Clock = std::chrono::steady_clock;

// A change of a file or directory watched itself, or of an entry in it (a record directory's). Reads
// (open, access, close without writing) are left out: the walks' own reading must not wake the watcher.
constexpr std::uint32_t WATCHED_ITSELF = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Of a parent directory, only entries appearing, going or being replaced: its other entries' times and
// contents are anyone's to change (a world-writable /run/lock beside /run/userdb, touched in a loop), and
// the kernel wakes a watch for every event of its mask, whichever entry it names.
constexpr std::uint32_t WATCHED_ENTRIES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The CPU time this thread has used: what a walk costs the machine, whatever it waits for.
Clock::duration threadCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                       std::chrono::nanoseconds(t.tv_nsec));
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string entryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

GroupWatcher::GroupWatcher(ClientGroup group, GroupVerdict& verdict, std::vector<std::string> recordDirs,
                           WatchTiming timing)
    : group_(std::move(group)), verdict_(verdict), dirs_(std::move(recordDirs)), timing_(timing) {
    const AccountFiles& f = group_.files();
    files_ = {f.group, f.gshadow, f.passwd, f.subgid, f.nsswitch};
    // Without inotify (its limits reached) the period alone brings changes to light.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

GroupWatcher::~GroupWatcher() {
    // Where the eventfd cannot wake it, it ends at its next wake-up, which the period bounds.
    stopping_ = true;
    if (stop_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = ::write(stop_, &one, sizeof one);
    }
    thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
}

unsigned long GroupWatcher::walks() const {
    return walks_.load();
}

unsigned long GroupWatcher::wakeups() const {
    return wakeups_.load();
}

void GroupWatcher::watch(std::map<int, Interest>& watches, const std::string& path,
                         const std::string& entry) {
    const std::uint32_t mask = entry.empty() ? WATCHED_ITSELF : WATCHED_ENTRIES;
    const int wd = ::inotify_add_watch(inotify_, path.c_str(), mask);
    if (wd < 0) return;  // not there (yet): its parent's watch sees it appear
    Interest& interest = watches[wd];
    // The same inode reached twice (as a path and as a parent) has one watch, whose mask the last call
    // set: it keeps both.
    if ((interest.mask | mask) != mask) ::inotify_add_watch(inotify_, path.c_str(), interest.mask | mask);
    interest.mask |= mask;
    if (entry.empty()) {
        interest.all = true;
    } else {
        interest.names.insert(entry);
    }
}

// Each file and directory is watched itself (an edit in place, or of a file bound over its path), and in
// its parent under its name (a file replaced by another, a directory that appears). A path that now
// leads to another inode gets a watch of its own; the old inode's watch is dropped.
void GroupWatcher::arm() {
    if (inotify_ < 0) return;
    std::map<int, Interest> watches;
    for (const std::vector<std::string>* paths : {&files_, &dirs_}) {
        for (const std::string& path : *paths) {
            watch(watches, path, {});
            watch(watches, parentOf(path), entryOf(path));
        }
    }
    for (const auto& [wd, interest] : watches_) {
        if (watches.find(wd) == watches.end()) ::inotify_rm_watch(inotify_, wd);
    }
    watches_ = std::move(watches);
}

// Whether the events queued since the last look include a change that matters; reads them all.
bool GroupWatcher::changed() {
    bool any = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return any;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                any = true;  // events were lost: any of them may have mattered
                continue;
            }
            const auto found = watches_.find(event->wd);
            if (found == watches_.end()) continue;
            const Interest& interest = found->second;
            if (interest.all || (event->len > 0 && interest.names.count(event->name) > 0)) any = true;
        }
    }
}

GroupWatcher::Woken GroupWatcher::wait(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Woken::period;
        pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        const int ready =
            ::poll(fds, inotify_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) {
            // Nothing to wait on: the period alone is left.
            std::this_thread::sleep_until(deadline);
            return stopping_ ? Woken::stop : Woken::period;
        }
        if (fds[0].revents != 0 || stopping_) return Woken::stop;
        if (inotify_ >= 0 && fds[1].revents != 0) {
            ++wakeups_;
            if (changed()) return Woken::change;
        }
    }
}

void GroupWatcher::run() {
    const unsigned share = std::max(timing_.walkShare, 1u);
    while (!stopping_) {
        // Armed before the walk: a change made while it reads wakes the next one.
        arm();
        const Clock::duration cpuBefore = threadCpuTime();
        const std::string& why = group_.refusal();
        const Clock::duration cost = threadCpuTime() - cpuBefore;
        ++walks_;
        if (!why.empty() && !group_.unread()) {
            verdict_.foundUnfit(why);
            return;
        }
        verdict_.setUnread(group_.unread() ? why : std::string());

        // Whatever sets off the next walk, walking takes at most 1 / share of the watcher's time, counted
        // in the CPU it uses: a source that keeps a walk waiting (a directory's time-out, then a failure)
        // costs nothing while it waits, so its walk is tried again at the period.
        const Clock::time_point walked = Clock::now();
        const Clock::time_point earliest = walked + cost * (share - 1);
        Woken woken = wait(std::max(walked + timing_.period, earliest) - walked);
        if (woken == Woken::stop) return;
        if (woken == Woken::change) {
            // A file written in place is seen whole once its writer has gone quiet; a stream of changes
            // is walked at least every ten quiet times.
            const Clock::time_point settleEnd = Clock::now() + timing_.quiet * 10;
            while (woken == Woken::change && Clock::now() < settleEnd) woken = wait(timing_.quiet);
            if (woken == Woken::stop) return;
            while (Clock::now() < earliest) {
                if (wait(earliest - Clock::now()) == Woken::stop) return;
            }
        }
    }
}

}  // namespace tavik_helper
