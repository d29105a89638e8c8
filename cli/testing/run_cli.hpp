#pragma once
// Runs the built tavik-cli as a child process and collects its exit status, standard output and standard
// error: the command-line tests' view of the program.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavik_cli::testing {

// The build's program: under TAVIK_BINARY_DIR, or else beside this test, which is built in the same folder.
inline std::string binary() {
    if (const char* dir = std::getenv("TAVIK_BINARY_DIR")) return std::string(dir) + "/cli/tavik-cli";
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "tavik-cli";
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(int fd) {
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

inline int temp_fd() {
    char name[] = "/tmp/tavik_cli_test_XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
}

// Runs the program with `args`; TAVIK_LOG comes only from `env`. `in_child` runs after fork, before exec.
inline Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::function<void()>& in_child = {}) {
    // The inherited environment without TAVIK_LOG and without the variables that `env` sets.
    const auto overridden = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (name == "TAVIK_LOG=") return true;
        for (const std::string& e : env)
            if (e.starts_with(name)) return true;
        return false;
    };
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    const std::string path = binary();
    std::vector<char*> argv{const_cast<char*>(path.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out = temp_fd(), err = temp_fd();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (in_child) in_child();
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    Outcome r;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out);
    r.err = slurp(err);
    ::close(out);
    ::close(err);
    return r;
}

}  // namespace tavik_cli::testing
