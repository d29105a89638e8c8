// Launcher mode through the real binary: a stand-in host records how it was started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "launcher/tests/test_support.hpp"

namespace tavik_launcher::test {
namespace {

using namespace std::chrono_literals;

struct HostRecord {
    pid_t pid = -1;
    std::string cwd;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

HostRecord read_record(const fs::path& path) {
    HostRecord record;
    for (const auto& line : read_lines(path)) {
        const auto eq = line.find('=');
        const auto key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") record.pid = std::stoi(value);
        if (key == "cwd") record.cwd = value;
        if (key == "arg") record.arguments.push_back(value);
        if (key == "env") record.environment.push_back(value);
    }
    return record;
}

class LauncherMode : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = make_bundle(tmp.path(), std::nullopt);
        macos = launcher_in(bundle).parent_path();
        install_executable(TAVIK_HOST_STANDIN, macos / "tavikVpn-bin");
    }

    SpawnOptions options(std::vector<std::string> argv) {
        SpawnOptions o;
        o.executable = launcher_in(bundle).string();
        o.argv = std::move(argv);
        o.environment = {{"HOME", home.string()}, {"TAVIK_TEST_RECORD", record.string()}};
        o.standardError = tmp.path() / "stderr";
        return o;
    }

    // Runs the launcher to the end of the host, and checks what holds for every successful start: the
    // host ran in the launcher's process, in the runtime directory, with the launcher's environment.
    HostRecord run_to_host(const SpawnOptions& o) {
        Child launcher(o);
        const int status = launcher.wait(10s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ", stderr: " << read_file(tmp.path() / "stderr");
        HostRecord host = read_record(record);
        EXPECT_EQ(host.pid, launcher.pid()) << "the host must replace the launcher in the same process";
        EXPECT_EQ(host.cwd, runtime.string());
        EXPECT_EQ(host.environment, launcher.environment());
        EXPECT_EQ(read_file(tmp.path() / "stderr"), "") << "launcher mode writes nothing when it succeeds";
        return host;
    }

    TempDir tmp;
    fs::path bundle, macos;
    fs::path home = tmp.path() / "home";
    fs::path runtime = home / "Library" / "Application Support" / "tavikVpn" / "runtime";
    fs::path record = tmp.path() / "record";
};

struct ArgumentCase {
    const char* name;
    std::vector<std::string> given;     // after the launcher's own path
    std::vector<std::string> expected;  // after the host path; "{dir}" stands for the executables' directory
};

void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class LauncherArguments : public LauncherMode, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(LauncherArguments, HostGetsTheArgumentsWithTheMissingOnesAdded) {
    const auto& c = GetParam();
    std::vector<std::string> argv{launcher_in(bundle).string()};
    argv.insert(argv.end(), c.given.begin(), c.given.end());
    std::vector<std::string> expected{(macos / "tavikVpn-bin").string()};
    for (auto e : c.expected) {
        if (auto at = e.find("{dir}"); at != std::string::npos) e.replace(at, 5, macos.string());
        expected.push_back(e);
    }
    EXPECT_EQ(run_to_host(options(argv)).arguments, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherArguments,
    ::testing::Values(ArgumentCase{"LauncherOnly", {}, {"--path={dir}", "--res-mode=bundle"}},
                      ArgumentCase{"ResModeGiven", {"--res-mode=dev"}, {"--res-mode=dev", "--path={dir}"}},
                      ArgumentCase{"PathGiven", {"--path=/custom"}, {"--path=/custom", "--res-mode=bundle"}},
                      ArgumentCase{"PathWithoutEqualsIsOrdinary",
                                   {"--path", "x"},
                                   {"--path", "x", "--path={dir}", "--res-mode=bundle"}},
                      ArgumentCase{"BothGivenKeepTheirPlaces",
                                   {"--res-mode=dev", "a b", "--path=/p"},
                                   {"--res-mode=dev", "a b", "--path=/p"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherMode, SymbolicLinkNamesTheTargetsDirectory) {
    fs::create_directories(tmp.path() / "links");
    fs::create_symlink(launcher_in(bundle), tmp.path() / "links" / "Tavik");
    const std::vector<std::string> expected{(macos / "tavikVpn-bin").string(), "--path=" + macos.string(),
                                            "--res-mode=bundle"};
    EXPECT_EQ(run_to_host(options({(tmp.path() / "links" / "Tavik").string()})).arguments, expected);

    // A relative program path is taken against the working directory before the link is followed.
    auto relative = options({"links/Tavik"});
    relative.workingDirectory = tmp.path();
    EXPECT_EQ(run_to_host(relative).arguments, expected);
}

TEST_F(LauncherMode, ExistingRuntimeDirectoryIsUsedUnchanged) {
    write_file(runtime / "keep", "state");
    run_to_host(options({launcher_in(bundle).string()}));
    EXPECT_EQ(read_file(runtime / "keep"), "state");
}

// The home directory's name holds an escape sequence, a line break and a byte that is not UTF-8: the
// message names it escaped, on its one line.
TEST_F(LauncherMode, RuntimeDirectoryThatCannotBeCreatedGives111) {
    home = tmp.path() / "home\x1b[2J\nFAKE\xff";
    write_file(home, "a file where the home directory should be");
    Child launcher(options({launcher_in(bundle).string()}));
    const int status = launcher.wait(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 111);
    const auto error = read_file(tmp.path() / "stderr");
    EXPECT_TRUE(error.starts_with("[launcher] create runtime dir failed: ")) << error;
    EXPECT_NE(error.find("\"" + (tmp.path() / "home\\x1b[2J\\nFAKE\\xff").string() + "\": Not a directory"),
              std::string::npos)
        << error;
    EXPECT_TRUE(error.ends_with("\n") && error.find('\n') == error.size() - 1) << error;
    EXPECT_FALSE(fs::exists(record)) << "the host must not run";
}

// The host is the one beside the launcher, found through the kernel, however the launcher was started: a
// bare name found through PATH, a name pointing at another directory, no name at all, or a relative name
// while the working directory is gone. None of them runs the tavikVpn-bin that another user planted in a
// directory everyone can write, which the launcher was started from or pointed at.
TEST_F(LauncherMode, TheHostIsAlwaysTheOneBesideTheLauncher) {
    const fs::path shared = tmp.path() / "shared";
    install_executable(TAVIK_HOST_STANDIN, shared / "tavikVpn-bin");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    struct Case {
        const char* what;
        std::optional<std::string> script;  // run by bash with $0 the shared directory, $1 the launcher
        std::vector<std::string> launcherArguments;
    };
    const Case cases[] = {
        {"a bare name found through PATH", R"(cd "$0" && export PATH="${1%/*}" && exec TavikVpnLauncher -x)",
         {"TavikVpnLauncher", "-x"}},
        {"a name pointing at the shared directory", R"(cd / && exec -a "$0/TavikVpnLauncher" "$1")",
         {(shared / "TavikVpnLauncher").string()}},
        {"a relative name while the working directory is gone",
         R"(mkdir "$0/gone" && cd "$0/gone" && rmdir "$0/gone" && exec -a Tavik "$1")", {"Tavik"}},
        {"no name at all", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SpawnOptions o = options({});
        if (c.script) {
            o.executable = "/bin/bash";
            o.argv = std::vector<std::string>{"bash", "-c", *c.script, shared.string(), launcher_in(bundle).string()};
        } else {
            o.workingDirectory = shared;
        }
        Child launcher(o);
        const int status = launcher.wait(10s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
        EXPECT_EQ(read_file(tmp.path() / "stderr"), "") << c.what;
        const HostRecord host = read_record(record);
        EXPECT_EQ(host.pid, launcher.pid()) << c.what;
        std::vector<std::string> expected = c.launcherArguments;
        if (expected.empty()) expected.emplace_back();
        expected.front() = (macos / "tavikVpn-bin").string();
        expected.push_back("--path=" + macos.string());
        expected.push_back("--res-mode=bundle");
        EXPECT_EQ(host.arguments, expected) << c.what;
        fs::remove(record);
    }
}

TEST_F(LauncherMode, MissingHostGives113) {
    fs::remove(macos / "tavikVpn-bin");
    Child launcher(options({launcher_in(bundle).string()}));
    const int status = launcher.wait(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 113);
    EXPECT_EQ(read_file(tmp.path() / "stderr"), "[launcher] execv: No such file or directory\n");
    EXPECT_TRUE(fs::is_directory(runtime)) << "the runtime directory is made before the exec";
}

}  // namespace
}  // namespace tavik_launcher::test
