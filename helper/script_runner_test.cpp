#include "helper/script_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>

#include "helper/constants.hpp"
#include "helper/posix.hpp"
#include "helper/test_support.hpp"

namespace tavik_helper {
namespace {

using testing_support::TempDir;

// Upper-case hex in groups of 8-4-4-4-12, version 4, RFC 4122 variant.
bool isCanonicalUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-'
                   : std::string_view("0123456789ABCDEF").find(text[i]) == std::string_view::npos) {
            return false;
        }
    }
    return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

class RunScript : public testing::Test {
  protected:
    ScriptRunOptions options() const {
        ScriptRunOptions o;
        o.directory = dir.path();
        o.unnamedFiles = unnamedFiles;
        return o;
    }
    ScriptResult run(const std::string& script) { return runScriptWith(script, options()); }
    void TearDown() override { EXPECT_THAT(dir.entries(), testing::IsEmpty()) << "script file left behind"; }

    TempDir dir;
    // false: as on a file system without unnamed files, where the script is staged and then moved.
    bool unnamedFiles = true;
};

// The two ways a script reaches its name, for the tests that hold for both.
constexpr bool WAYS_OF_WRITING[] = {true, false};

std::string way(bool unnamedFiles) {
    return unnamedFiles ? "unnamed file" : "staged and moved";
}

TEST_F(RunScript, ReturnsMergedOutputAndStatus) {
    struct Case {
        std::string script;
        std::string output;
        std::int32_t exitCode;
    };
    const Case cases[] = {
        {"exit 7", "", 7},
        {"exit 3", "", 3},
        {"echo out", "out\n", 0},
        {"printf a; printf b >&2; printf c", "abc", 0},  // one pipe keeps the order of the writes
        {"printf 'h\\xc3\\xa9'", "h\xC3\xA9", 0},
        {"printf 'ok\\xff'", "", 0},                     // not UTF-8 as a whole: empty text
        {"printf 'partial'; kill -9 $$", "partial", 9},  // a signal's number is the status
        {"kill -TERM $$", "", 15},
        {"exit 300", "", 44},                           // the shell truncates to 8 bits
        {"echo \"$1\" | wc -c; echo $#", "1\n0\n", 0},  // the file is the only argument
    };
    for (const auto& c : cases) {
        const ScriptResult result = run(c.script);
        EXPECT_EQ(result.output, c.output) << c.script;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.script;
    }
}

TEST_F(RunScript, ReturnsLargeOutputWhole) {
    const ScriptResult result = run("head -c 1048576 /dev/zero | tr '\\0' x; printf end >&2");
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(result.output.size(), 1048576u + 3);
    EXPECT_EQ(result.output.find_first_not_of('x'), 1048576u);
    EXPECT_TRUE(result.output.ends_with("end"));
}

TEST_F(RunScript, ScriptFileHoldsExactlyTheTextWithMode0700) {
    for (const bool unnamed : WAYS_OF_WRITING) {
        unnamedFiles = unnamed;
        const mode_t old = ::umask(0277);  // the mode must not depend on the umask
        const std::string script =
            "# h\xC3\xA9\nprintf '%s|' \"$0\"; stat -c %a \"$0\"; cat \"$0\"";  // no final LF
        const ScriptResult result = run(script);
        ::umask(old);
        const std::string prefix = dir.path() + "/tavikvpn-helper-script-";
        ASSERT_TRUE(result.output.starts_with(prefix)) << way(unnamed) << ": " << result.output;
        const std::string rest = result.output.substr(prefix.size());
        EXPECT_TRUE(isCanonicalUuid(rest.substr(0, 36))) << way(unnamed) << ": " << rest;
        EXPECT_EQ(rest.substr(36), ".sh|700\n" + script) << way(unnamed);
        EXPECT_THAT(dir.entries(), testing::IsEmpty()) << way(unnamed);
    }
}

TEST_F(RunScript, EnvironmentIsTheHelpersWithTheFixedPath) {
    const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("TAVIK_HELPER_TEST_VAR", "value with spaces=1", 1);
    const std::string script =
        "printf '%s|%s|%s' \"$PATH\" \"$TAVIK_HELPER_TEST_VAR\" \"$(env | grep -c '^PATH=')\"";
    ::setenv("PATH", "/nonexistent", 1);
    const ScriptResult replaced = run(script);
    ::unsetenv("PATH");
    const ScriptResult added = run(script);
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("TAVIK_HELPER_TEST_VAR");
    const std::string expected =
        "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin|value with spaces=1|1";
    EXPECT_EQ(replaced.output, expected);
    EXPECT_EQ(added.output, expected);
}

// The kernel's view of one signal's action, set and read around the C library, which refuses to touch
// the two real-time signals it keeps for itself (32 and 33).
struct KernelAction {
    unsigned long words[8] = {};  // handler first; zero is the default action
};

KernelAction setKernelAction(int sig, const KernelAction& action) {
    KernelAction old;
    ::syscall(SYS_rt_sigaction, sig, &action, &old, sizeof(std::uint64_t));
    return old;
}

TEST_F(RunScript, SignalsStartAtTheirDefaults) {
    // As the helper may be started: signals ignored, the C library's own real-time ones included, and
    // signals blocked, real-time ones included.
    KernelAction ignore;
    ignore.words[0] = reinterpret_cast<unsigned long>(SIG_IGN);
    const int ignored[] = {SIGPIPE, SIGHUP, 32, 33, SIGRTMIN + 1};
    std::vector<KernelAction> previous;
    for (const int sig : ignored) previous.push_back(setKernelAction(sig, ignore));
    std::uint64_t block = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGRTMAX - 1)) | (1ULL << 32), oldMask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, &oldMask, sizeof block);
    // A command of the script inherits the ignored signals and the mask the shell itself started with.
    const ScriptResult result = run("grep -E '^Sig(Ign|Blk):' /proc/self/status");
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &oldMask, nullptr, sizeof oldMask);
    for (std::size_t i = 0; i < std::size(ignored); ++i) setKernelAction(ignored[i], previous[i]);

    EXPECT_EQ(result.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // And a script that writes into a closed pipe dies of SIGPIPE like any shell pipeline would.
    EXPECT_EQ(run("yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}").output, "141\n");
}

TEST_F(RunScript, ReportsAScriptThatCannotBeWritten) {
    for (const bool unnamed : WAYS_OF_WRITING) {
        unnamedFiles = unnamed;
        ScriptRunOptions o = options();
        o.directory = dir.file("missing");
        const ScriptResult result = runScriptWith("echo hi", o);
        EXPECT_EQ(result.exitCode, 1) << way(unnamed);
        EXPECT_EQ(result.output, "helper: failed to write script tmpfile: No such file or directory") << way(unnamed);
    }
}

TEST_F(RunScript, ReportsAShellThatCannotBeStarted) {
    ScriptRunOptions options;
    options.directory = dir.path();
    options.shell = dir.file("no-such-shell");
    const ScriptResult result = runScriptWith("echo hi", options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "helper: failed to launch /bin/bash: No such file or directory");
}

// With the random source forced, the script's paths are known in advance and a link can be planted there.
class PlantedLinks : public RunScript {
  protected:
    static constexpr UuidBytes FIXED{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

    ScriptResult runForced(const std::string& script) {
        ScriptRunOptions o = options();
        o.random = [] { return std::optional<UuidBytes>(FIXED); };
        return runScriptWith(script, o);
    }
    std::string finalPath() const {
        return dir.file("tavikvpn-helper-script-00112233-4455-4677-8899-AABBCCDDEEFF.sh");
    }
    std::string victimContent() const {
        std::ifstream in(victim);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void SetUp() override { std::ofstream(victim) << "precious"; }
    void TearDown() override {
        EXPECT_EQ(victimContent(), "precious");
        ::unlink(victim.c_str());
        RunScript::TearDown();
    }

    std::string victim = dir.file("victim");
};

TEST_F(PlantedLinks, UuidIsCanonicalVersion4Text) {
    EXPECT_EQ(formatUuid(FIXED), "00112233-4455-4677-8899-AABBCCDDEEFF");
    EXPECT_TRUE(isCanonicalUuid(formatUuid(UuidBytes{})));
    EXPECT_TRUE(isCanonicalUuid(formatUuid(UuidBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));
}

// The name is forced here; a real run's is unguessable until the script is in place. Whatever holds the
// name already is neither written through nor replaced, and stays; the run fails.
TEST_F(PlantedLinks, NameTakenAtTheScriptPathIsNeitherFollowedNorReplaced) {
    struct Case {
        const char* what;
        std::function<int()> plant;
        mode_t type;
    };
    const Case cases[] = {
        {"link", [&] { return ::symlink(victim.c_str(), finalPath().c_str()); }, S_IFLNK},
        {"directory", [&] { return ::mkdir(finalPath().c_str(), 0777); }, S_IFDIR},
    };
    for (const bool unnamed : WAYS_OF_WRITING) {
        unnamedFiles = unnamed;
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + ", " + way(unnamed);
            ASSERT_EQ(c.plant(), 0) << what;
            const ScriptResult result = runForced("echo ran");
            EXPECT_EQ(result.exitCode, 1) << what;
            EXPECT_EQ(result.output, "helper: failed to write script tmpfile: File exists") << what;
            struct stat st {};
            ASSERT_EQ(::lstat(finalPath().c_str(), &st), 0) << what << ": removed";
            EXPECT_EQ(st.st_mode & S_IFMT, c.type) << what;
            EXPECT_EQ(::remove(finalPath().c_str()), 0);
            EXPECT_THAT(dir.entries(), testing::UnorderedElementsAre("victim")) << what;
        }
    }
}

// Whoever watches the directory learns no name before the script is in place under its final one, so
// nobody can take that name first; and the final name never shows a partial script: it appears once, by
// a link or a move of the finished file, and is never written through (an unnamed file's writes show
// under a name of its own that no one can open). Staged, the only other name that appears is a directory
// that shows nothing of the script's name.
TEST_F(RunScript, NoOtherNameAppearsInTheDirectory) {
    for (const bool unnamed : WAYS_OF_WRITING) {
        unnamedFiles = unnamed;
        UniqueFd watch{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        ASSERT_GE(watch.fd, 0);
        ASSERT_GE(::inotify_add_watch(watch.fd, dir.path().c_str(),
                                      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB),
                  0);
        const ScriptResult result = run("printf '%s' \"$0\"");
        ASSERT_EQ(result.exitCode, 0) << way(unnamed);
        const std::string finalName = result.output.substr(dir.path().size() + 1);
        const std::string uuid = finalName.substr(std::string_view(SCRIPT_PREFIX).size(), 36);
        std::vector<std::uint32_t> onFinalName;
        std::vector<std::string> others;
        alignas(inotify_event) char buffer[65536];
        ssize_t n;
        while ((n = ::read(watch.fd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (event->len == 0) continue;
                const std::string name = event->name;
                if (name == finalName) {
                    onFinalName.push_back(event->mask);
                } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    EXPECT_TRUE(event->mask & IN_ISDIR) << way(unnamed) << ": a file named " << name;
                    EXPECT_EQ(name.find(uuid), std::string::npos) << way(unnamed) << ": " << name;
                    others.push_back(name);
                }
            }
        }
        EXPECT_EQ(onFinalName, std::vector<std::uint32_t>{unnamed ? std::uint32_t{IN_CREATE} : std::uint32_t{IN_MOVED_TO}}) << way(unnamed);
        EXPECT_EQ(others.size(), unnamed ? 0u : 1u) << way(unnamed);
    }
}

TEST_F(RunScript, OnlyTheStandardDescriptorsReachTheScript) {
    // One the helper would have inherited from whoever started it, not marked close-on-exec.
    UniqueFd inherited{::dup2(STDIN_FILENO, 57)};
    ASSERT_EQ(inherited.fd, 57);
    // What a command of the script holds: the three, and 3, where ls reads the directory.
    EXPECT_EQ(run("ls /proc/self/fd").output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace tavik_helper
