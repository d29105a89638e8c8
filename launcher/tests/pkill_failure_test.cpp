// A pkill that cannot be started is logged for each path and the passes go on. Needs root: pkill is made
// unstartable inside a private mount namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/tests/update_check_fixture.hpp"

namespace tavik_launcher::test {
namespace {

using namespace std::chrono_literals;

// Checks the whole log, so it fixes the order too: the notice, two passes over three paths, then
// the start of the installation, nine lines in all. A failed pkill must neither cut a pass short
// nor hold back the installation.
TEST_F(UpdateCheckFixture, PkillThatCannotStartIsLoggedForEveryPath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    auto o = update_check("install-on-quit 7.0\n", log);
    // Binding /dev/null over pkill leaves a file that cannot be executed, hence "Permission
    // denied" below. Private propagation keeps the mount out of the rest of the system. The
    // launcher's path arrives as $0, so it must be taken from o.executable before that is
    // replaced.
    o.argv = std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                      "mount --bind /dev/null /usr/bin/pkill && exec \"$0\" --update-check",
                                      o.executable};
    o.executable = "/usr/bin/unshare";
    Child launcher(o);
    // This is the last line expected, so the log is complete once it appears.
    ASSERT_TRUE(wait_for_line(log, "[updater] immediate installation", 10s)) << read_file(tmp.path() / "stderr-1");

    std::vector<std::string> expected{
        "[launcher] software update: install on quit requested; terminating host app processes"};
    for (int pass = 0; pass < 2; ++pass) {
        for (const char* executable : {"/Contents/MacOS/tavikVpn-bin",
                                       "/Contents/MacOS/extensions/tavikExtension/bin/index-darwin",
                                       "/Contents/MacOS/tavikvpn-menubar"})
            expected.push_back("[launcher] pkill failed for " + bundle.string() + executable + ": Permission denied");
    }
    expected.push_back("[launcher] software update: starting the immediate installation");
    expected.push_back("[updater] immediate installation of 7.0");
    EXPECT_EQ(read_lines(log), expected);
}

}  // namespace
}  // namespace tavik_launcher::test
