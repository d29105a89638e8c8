// Launcher mode through the real binary: a stand-in host records how it was started.
#include <gtest/gtest.h>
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

TEST_F(LauncherMode, EmptyArgumentListUsesTheWorkingDirectory) {
    const fs::path work = tmp.path() / "work";
    install_executable(TAVIK_HOST_STANDIN, work / "tavikVpn-bin");
    auto o = options({});
    o.workingDirectory = work;
    const std::vector<std::string> expected{(work / "tavikVpn-bin").string(), "--path=" + work.string(),
                                            "--res-mode=bundle"};
    EXPECT_EQ(run_to_host(o).arguments, expected);
}

TEST_F(LauncherMode, ExistingRuntimeDirectoryIsUsedUnchanged) {
    write_file(runtime / "keep", "state");
    run_to_host(options({launcher_in(bundle).string()}));
    EXPECT_EQ(read_file(runtime / "keep"), "state");
}

TEST_F(LauncherMode, RuntimeDirectoryThatCannotBeCreatedGives111) {
    write_file(home, "a file where the home directory should be");
    Child launcher(options({launcher_in(bundle).string()}));
    const int status = launcher.wait(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 111);
    const auto error = read_file(tmp.path() / "stderr");
    EXPECT_TRUE(error.starts_with("[launcher] create runtime dir failed: ")) << error;
    EXPECT_NE(error.find("\"" + home.string() + "\": Not a directory"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("\n") && error.find('\n') == error.size() - 1) << error;
    EXPECT_FALSE(fs::exists(record)) << "the host must not run";
}

// Started from a working directory that is gone: a relative program path names no directory, so the
// launcher stops instead of running whatever "tavikVpn-bin" it would find after its chdir; an absolute
// one needs no working directory.
TEST_F(LauncherMode, RelativeProgramPathWithoutAWorkingDirectoryGives111) {
    install_executable(TAVIK_HOST_STANDIN, runtime / "tavikVpn-bin");
    struct Case {
        std::string programPath;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"Tavik", 111,
         "[launcher] resolve launcher path failed: cannot take \"Tavik\" against the working directory: No "
         "such "
         "file or directory\n"},
        {launcher_in(bundle).string(), 0, ""},
    };
    for (const auto& c : cases) {
        const fs::path gone = tmp.path() / "gone";
        fs::create_directories(gone);
        auto o = options({"bash", "-c", "cd \"$0\" && rmdir \"$0\" && exec -a \"$1\" \"$2\"", gone.string(),
                          c.programPath, launcher_in(bundle).string()});
        o.executable = "/bin/bash";
        Child launcher(o);
        const int status = launcher.wait(10s);
        ASSERT_TRUE(WIFEXITED(status)) << c.programPath;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.programPath;
        EXPECT_EQ(read_file(tmp.path() / "stderr"), c.error) << c.programPath;
        if (c.status == 0) {
            EXPECT_EQ(read_record(record).arguments,
                      (std::vector<std::string>{(macos / "tavikVpn-bin").string(), "--path=" + macos.string(),
                                                "--res-mode=bundle"}));
        } else {
            EXPECT_FALSE(fs::exists(record)) << "no host may run";
        }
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
