#pragma once
// Network namespaces for tests that need root: each lives as long as its object, under a name unique to
// the process, and runs code or shell commands inside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tavik_tun::testing {

struct Shell {
    int status;
    std::string out;
};

inline Shell sh(const std::string& cmd) {
    Shell r{-1, {}};
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), p)) r.out += buf.data();
    r.status = ::pclose(p);
    return r;
}

// A network namespace that lives as long as the object; code runs inside it on a thread of its own.
class NetNs {
  public:
    // `prefix` names the test that made it; the process id and a counter make the name unique.
    explicit NetNs(const std::string& prefix = "tvtun") {
        static std::atomic<int> counter{0};
        name_ = prefix + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        created_ = sh("ip netns add " + name_).status == 0;
        if (created_) fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~NetNs() {
        if (fd_ >= 0) ::close(fd_);
        if (created_) sh("ip netns del " + name_);
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    // For setns(fd, CLONE_NEWNET), e.g. in a child process before it runs a program.
    int fd() const { return fd_; }

    void run(const std::function<void()>& fn) const {
        std::thread t([&] {
            if (::setns(fd_, CLONE_NEWNET) != 0) {
                ADD_FAILURE() << "setns failed";
                return;
            }
            fn();
        });
        t.join();
    }

    Shell ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

  private:
    std::string name_;
    bool created_ = false;
    int fd_ = -1;
};

}  // namespace tavik_tun::testing
