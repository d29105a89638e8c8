// Failures that only root can arrange: a pkill that cannot be started (inside a private mount namespace)
// and a runtime directory that the user may not enter (the launcher runs as an unprivileged user).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/tests/update_check_fixture.hpp"

namespace tavik_launcher::test {
namespace {

using namespace std::chrono_literals;

// Binds /dev/null over pkill inside a private mount namespace, so each attempt to run it fails
// with "Permission denied". The installation must still follow once both passes have failed.
TEST_F(UpdateCheckFixture, PkillThatCannotStartIsLoggedForEveryPath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    auto o = update_check("install-on-quit 7.0\n", log);
    // The shell takes the argument after the command string as $0, which carries the launcher's
    // path without quoting trouble. Because of exec, the launcher replaces the shell and keeps the
    // process id that Child kills and reaps.
    o.argv = std::vector<std::string>{"unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind /dev/null /usr/bin/pkill && exec \"$0\" --update-check",
                                      o.executable};
    // Set only after argv is built, since argv's last element copies the launcher's path from this
    // field.
    o.executable = "/usr/bin/unshare";
    Child launcher(o);
    ASSERT_TRUE(wait_for_line(log, "[updater] immediate installation", 10s))
        << read_file(tmp.path() / "stderr-1");

    std::vector<std::string> expected{
        "[launcher] software update: install on quit requested; terminating host app processes"};
    // Two passes over three paths give six failure lines, in path order within each pass.
    for (int pass = 0; pass < 2; ++pass) {
        for (const char* executable :
             {"/Contents/MacOS/tavikVpn-bin", "/Contents/MacOS/extensions/tavikExtension/bin/index-darwin",
              "/Contents/MacOS/tavikvpn-menubar"})
            expected.push_back("[launcher] pkill failed for " + bundle.string() + executable +
                               ": Permission denied");
    }
    expected.push_back("[launcher] software update: starting the immediate installation");
    expected.push_back("[updater] immediate installation of 7.0");
    EXPECT_EQ(read_lines(log), expected);
}

TEST(LauncherModeAsUser, RuntimeDirectoryThatCannotBeEnteredGives112) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
    TempDir tmp;
    const auto bundle = make_bundle(tmp.path(), std::nullopt);
    install_executable(TAVIK_HOST_STANDIN, launcher_in(bundle).parent_path() / "tavikVpn-bin");
    const auto runtime = tmp.path() / "home" / "Library" / "Application Support" / "tavikVpn" / "runtime";
    fs::create_directories(runtime);
    // Opens each directory from the runtime directory's parent up to the temporary directory
    // itself, which mkdtemp creates for its owner alone. The loop stops before changing /tmp.
    for (auto dir = runtime.parent_path(); dir != tmp.path().parent_path(); dir = dir.parent_path())
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // Entering a directory needs execute permission. User 65534 is not the owner and gets no bits
    // here, whereas root would pass regardless.
    fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_write);  // exists, but no entry

    SpawnOptions o;
    o.executable = "/usr/bin/setpriv";
    // setpriv executes the launcher in its own process, so the wait status below is the
    // launcher's.
    o.argv = std::vector<std::string>{
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", launcher_in(bundle).string()};
    o.environment = {{"HOME", (tmp.path() / "home").string()},
                     {"TAVIK_TEST_RECORD", (tmp.path() / "record").string()}};
    // Opened during the spawn, while the child is still root; the unprivileged user could not
    // create a file here.
    o.standardError = tmp.path() / "stderr";
    Child launcher(o);
    const int status = launcher.wait(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 112);
    EXPECT_EQ(read_file(tmp.path() / "stderr"), "[launcher] chdir: Permission denied\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "record")) << "the host must not run";
}

}  // namespace
}  // namespace tavik_launcher::test
