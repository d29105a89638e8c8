// Runs the built tavik-cli over a table of command lines: exit status, standard output, standard error.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The build's program: under TAVIK_BINARY_DIR, or else beside this test, which is built in the same folder.
std::string binary() {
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

std::string slurp(int fd) {
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

int temp_fd() {
    char name[] = "/tmp/tavik_cli_test_XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
}

// Runs the program with `args`; TAVIK_LOG comes only from `env`. `in_child` runs after fork, before exec.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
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

constexpr const char* kRefusal =
    "Error: killswitch is Windows-only (this binary was built for a non-Windows target)\n";

TEST(Binary, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;         // exact standard output
        std::string err_prefix;  // standard error starts with this ("" : must be empty)
        std::string err_has = {};  // and contains this
    } cases[] = {
        {{}, 2, "", "tavikProtocol v2.0 command-line tool\n\nUsage: tavik-cli [OPTIONS] <COMMAND>\n", "\nCommands:\n"},
        {{"-v"}, 2, "", "error: 'tavik-cli' requires a subcommand but one was not provided\n",
         "For more information, try '--help'.\n"},
        {{"--version"}, 0, "tavik-cli 2.0.0-alpha.1\n", ""},
        {{"-V"}, 0, "tavik-cli 2.0.0-alpha.1\n", ""},
        {{"probe", "-r", "1.2.3.4:1", "-V"}, 2, "", "error: unexpected argument '-V' found\n",
         "Usage: tavik-cli probe"},
        {{"bench", "--rounds", "4294967296"}, 2, "",
         "error: invalid value '4294967296' for '--rounds <ROUNDS>': 4294967296 is not in 0..=4294967295\n",
         "\nUsage: tavik-cli bench [OPTIONS]\n\nFor more information, try '--help'.\n"},
        {{"bench", "--size", "x"}, 2, "", "error: invalid value 'x' for '--size <SIZE>'", "Usage: tavik-cli bench"},
        {{"probe", "-r", "1.2.3.4:1", "--timeout", "-1"}, 2, "",
         "error: invalid value '-1' for '--timeout <TIMEOUT>'", "Usage: tavik-cli probe"},
        {{"killswitch"}, 2, "", "WFP-based kill-switch control (Windows only", "\nCommands:\n  enable "},
        {{"dns-leak-block"}, 2, "", "WFP-based DNS-leak block", "\nCommands:\n  enable "},
        {{"killswitch", "enable"}, 2, "", "error: the following required arguments were not provided:\n  --relay-ips",
         "Usage: tavik-cli killswitch enable"},
        {{"killswitch", "enable", "--relay-ips", "1.1.1.1,2.2.2.2"}, 1, "", kRefusal},
        {{"killswitch", "status"}, 1, "", kRefusal},
        {{"killswitch", "disable"}, 1, "", kRefusal},
        {{"dns-leak-block", "disable"}, 0, "", ""},
        {{"dns-leak-block", "enable", "--underlay-adapters", "eth0,wlan0"}, 0, "", ""},
        {{"dns-leak-block", "disable", "-v"}, 0, "", ""},
        {{"prob", "-r", "1.2.3.4:1"}, 2, "", "error: unrecognized subcommand 'prob'\n\n  tip: a similar subcommand exists: 'probe'\n"},
        // -v after the subcommand is the global flag, not an unknown argument: the command runs.
        {{"probe", "-r", "1.2.3.4:1", "-v"}, 1, "", "Error: the probe command is not built yet\n"},
        {{"wg", "-c", "c.json", "--backend-resolve", "a:1.1.1.1", "--backend-resolve", "b:2.2.2.2,x"}, 1, "",
         "Error: the wg command is not built yet\n"},
        {{"bench", "-r", "0", "-s", "0"}, 1, "", "Error: the bench command is not built yet\n"},
        {{"keygen"}, 1, "", "Error: the keygen command is not built yet\n"},
        {{"wg-prewarm", "--wg-tun-name", ""}, 1, "", "Error: the wg-prewarm command is not built yet\n"},
        // "--name=" is an empty value, at the end of the line or not, and never takes the next word: if it
        // took "-c" here, "x" would be a stray word and --config missing; if it took the first
        // --wg-no-dns-proxy, the second would not be a repeat.
        {{"wg", "-c", "x", "--wg-tun-name="}, 1, "", "Error: the wg command is not built yet\n"},
        {{"wg", "--wg-tun-name=", "-c", "x"}, 1, "", "Error: the wg command is not built yet\n"},
        {{"wg", "-c", "x", "--wg-tun-name=", "--wg-no-dns-proxy", "--wg-no-dns-proxy"}, 2, "",
         "error: the argument '--wg-no-dns-proxy' cannot be used multiple times\n"},
        {{"wg-prewarm", "--wg-tun-name="}, 1, "", "Error: the wg-prewarm command is not built yet\n"},
        // "-r=5" is the value 5, not "=5".
        {{"bench", "-r=5"}, 1, "", "Error: the bench command is not built yet\n"},
        {{"bench", "-r=x"}, 2, "", "error: invalid value 'x' for '--rounds <ROUNDS>': invalid digit found in string\n"},
        {{"help", "killswitch"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE("tavik-cli" + line);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.args == std::vector<std::string>{"help", "killswitch"}) {
            EXPECT_TRUE(r.out.starts_with("WFP-based kill-switch control")) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.err_prefix.empty() && c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
        }
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

TEST(Binary, WgLongHelpVersusShortHelp) {
    const Outcome shorter = run({"wg", "-h"});
    const Outcome longer = run({"wg", "--help"});
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(longer.status, 0);
    const std::string about = longer.out.substr(0, longer.out.find("\n\nUsage:"));
    // Three paragraphs: the short help with a period, the data-path sentence, the privileges line.
    std::size_t blank_lines = 0;
    for (std::size_t at = 0; (at = about.find("\n\n", at)) != std::string::npos; at += 2) ++blank_lines;
    EXPECT_EQ(blank_lines, 2u) << about;
    EXPECT_TRUE(about.starts_with("Start the client in WireGuard L3 mode (")) << about;
    EXPECT_NE(about.find("feature).\n\nThis mode replaces"), std::string::npos) << about;
    EXPECT_NE(about.find("\n\nRequires Administrator (Windows)"), std::string::npos) << about;
    EXPECT_EQ(shorter.out.find("Requires Administrator"), std::string::npos);
    EXPECT_NE(shorter.out.find("Print help (see more with '--help')"), std::string::npos);
}

TEST(Binary, BadLogDirectiveIsNamedOnStandardError) {
    const Outcome r = run({"dns-leak-block", "disable"}, {"TAVIK_LOG=tavik_client=loud,warn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "TAVIK_LOG: ignoring directive \"tavik_client=loud\": invalid level \"loud\" (expected off, error, warn, "
              "info, debug or trace)\n");
    // Usage errors end the process before logging is set up, so the variable is not read then.
    EXPECT_EQ(run({"-v"}, {"TAVIK_LOG=tavik_client=loud"}).err.find("TAVIK_LOG"), std::string::npos);
}

// With threads refused, start-up stops before anything else: status 101 and the system's reason.
TEST(Binary, RuntimeThatCannotBeBuilt) {
    const bool root = ::geteuid() == 0;
    const Outcome r = run({"--version"}, {"ASAN_OPTIONS=detect_leaks=0"}, [root] {
        // The limit counts the processes of the real user; root is exempt, so root becomes a fresh user.
        if (root && (::setgid(54321) != 0 || ::setuid(54321) != 0)) ::_exit(126);
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(126);
    });
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "could not limit the process count here";
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.out, "");  // not even the version: nothing else has run
    EXPECT_TRUE(r.err.starts_with("Failed building the Runtime: Resource temporarily unavailable (os error 11)\n"))
        << r.err;
}

}  // namespace
