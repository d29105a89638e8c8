#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper/client_group.hpp"
#include "helper/constants.hpp"
#include "helper/group_guard.hpp"
#include "helper/name_service.hpp"

namespace tavik_helper {

struct WatchTiming {
    std::chrono::milliseconds quiet = GROUP_CHANGE_QUIET;
    std::chrono::milliseconds period = GROUP_WALK_PERIOD;
    unsigned walkShare = GROUP_WALK_SHARE;
};

// Judges the client group by every account, on a thread of its own, so that no connection waits for a
// walk whose cost grows with the number of accounts, and so that a change is seen while the serving thread
// is busy (a script runs for as long as it takes): a user who could hold the group only while a script ran
// is seen all the same, and every peer after is refused. It walks at once, again on every change of the
// account files and of systemd's record directories (inotify, on the files themselves, which also sees one
// bound over the path and edited in place, and on their directories, which sees one replaced as the
// account tools do), and at least every `period` for the name service's sources that have no file. Its
// walks cost at most a `walkShare`th of its time in CPU, whatever sets them off, and what lies beside its
// files wakes it only by appearing, going or being replaced (which only root does in the directories it
// watches), never by its times or contents (a world-writable /run/lock beside /run/userdb). Once it
// finds the group unfit it records that in the verdict and stops: nothing mends that. Its verdict on
// accounts it cannot read is the guard's to apply and log, and a walk that failed is tried again at the
// period.
class GroupWatcher {
  public:
    // Starts the thread; `group` is its own copy, `verdict` must outlive it.
    GroupWatcher(ClientGroup group, GroupVerdict& verdict,
                 std::vector<std::string> recordDirs = {SYSTEMD_RECORD_DIRS.begin(),
                                                        SYSTEMD_RECORD_DIRS.end()},
                 WatchTiming timing = {});
    // Stops the thread and waits for it.
    ~GroupWatcher();
    GroupWatcher(const GroupWatcher&) = delete;
    GroupWatcher& operator=(const GroupWatcher&) = delete;

    // How many walks have ended; for tests that wait for one.
    unsigned long walks() const;
    // How many times events of its watches woke it; for tests of what must not.
    unsigned long wakeups() const;

  private:
    // Which events of one watch count: every one, or those of the entries it names.
    struct Interest {
        std::uint32_t mask = 0;
        bool all = false;
        std::set<std::string> names;
    };

    void run();
    void arm();
    void watch(std::map<int, Interest>& watches, const std::string& path, const std::string& entry);
    bool changed();
    enum class Woken { change, period, stop };
    Woken wait(std::chrono::steady_clock::duration timeout);

    ClientGroup group_;
    GroupVerdict& verdict_;
    std::vector<std::string> files_, dirs_;
    WatchTiming timing_;
    int inotify_ = -1;
    int stop_ = -1;
    std::map<int, Interest> watches_;
    std::atomic<unsigned long> walks_{0};
    std::atomic<unsigned long> wakeups_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavik_helper
