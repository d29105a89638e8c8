// Update-check mode through the real binary, with scripted reports from the updater stand-in and the
// system log read back through the log's file seam.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <span>
#include <thread>

#include "launcher/platform/bundle.hpp"
#include "launcher/tests/update_check_fixture.hpp"

namespace tavik_launcher::test {
namespace {

using namespace std::chrono_literals;

const std::string kLog = "[launcher] software update: ";

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

struct CycleCase {
    const char* name;
    std::optional<std::string> script;
    int exitStatus;
    std::vector<std::string> lines;  // "{script}" stands for the script's path
    double earliest;                 // seconds after the start before which the process may not end
};

void PrintTo(const CycleCase& c, std::ostream* out) {
    *out << c.name;
}

class CycleEnd : public UpdateCheckFixture, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleEnd, QuitsHalfASecondAfterTheCycleWithItsStatus) {
    const auto& c = GetParam();
    Child launcher(update_check(c.script, log));
    const auto finished = wait_for_line(log, "update cycle finished", 10s);
    ASSERT_TRUE(finished);
    const int status = launcher.wait(10s);
    EXPECT_EQ(exit_text(status), "exit " + std::to_string(c.exitStatus))
        << read_file(tmp.path() / "stderr-1") << read_file(tmp.path() / "stderr-0");
    ASSERT_TRUE(launcher.endedAt());
    EXPECT_GE(seconds(*launcher.endedAt() - launcher.started()), c.earliest);
    // The line is seen a few milliseconds after it was written.
    const double afterCycle = seconds(*launcher.endedAt() - *finished);
    EXPECT_GT(afterCycle, 0.4);
    EXPECT_LT(afterCycle, 0.5 + kLateness);
    std::vector<std::string> expected;
    for (auto line : c.lines) {
        if (auto at = line.find("{script}"); at != std::string::npos)
            line.replace(at, 8, (tmp.path() / "script-1").string());
        expected.push_back(line);
    }
    EXPECT_EQ(read_lines(log), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleEnd,
    ::testing::Values(
        // Percent signs in versions and error texts reach the log as they stand.
        CycleCase{"ErrorWithPercentSigns",
                  "found 2.0%s%n\nwill-download 2.0%s%n\ndid-download 2.0%s%n\nwill-relaunch\n"
                  "aborted disk 100% full %d\nfinished network %s down\n",
                  71,
                  {kLog + "found update 2.0%s%n", kLog + "will download update 2.0%s%n",
                   kLog + "downloaded update 2.0%s%n", kLog + "will relaunch the application",
                   kLog + "update aborted: disk 100% full %d",
                   kLog + "update cycle finished error=network %s down installStarted=false"},
                  0.5},
        // Versions and error texts hold an escape sequence, a carriage return, a tab, a backslash, a C1
        // control, DEL and bytes that are not UTF-8 (0x9b is a CSI to a Latin-1 terminal): each line stays
        // one line, written as the client's log lines write such text; letters beyond ASCII stay as they are.
        CycleCase{"ControlsInVersionsAndErrors",
                  "found 3.0\x1b]0;owned\x07\x1b[2K\rFAKE\t\\ \xc2\x9b\x9b\xff caf\xc3\xa9\n"
                  "did-download 3.1\x1b[1A\n"
                  "aborted disk\x1b[31m full\x7f\nfinished net\x9b" "down\xe2\x80\n",
                  71,
                  {kLog + "found update 3.0\\x1b]0;owned\\x07\\x1b[2K\\rFAKE\\t\\\\ \\u{9b}\\x9b\\xff caf\xc3\xa9",
                   kLog + "downloaded update 3.1\\x1b[1A",
                   kLog + "update aborted: disk\\x1b[31m full\\x7f",
                   kLog + "update cycle finished error=net\\x9b" "down\\xe2\\x80 installStarted=false"},
                  0.5},
        // Closing the last window does not end the launcher; the cycle's end does.
        CycleCase{"CleanAfterWindowClosed",
                  "found 1.1\nwindow-closed\nwait 300\nfinished\n",
                  0,
                  {kLog + "found update 1.1", kLog + "update cycle finished error=none installStarted=false"},
                  0.8},
        CycleCase{
            "NoFramework",
            std::nullopt,
            71,
            {kLog + "update cycle finished error=no software-update framework is available on this system "
                    "installStarted=false"},
            0.5},
        CycleCase{
            "UnreadableScript",
            "found 1\nbogus 2\n",
            71,
            {kLog + "update cycle finished error=update script {script}: line 2: unknown report `bogus` "
                    "installStarted=false"},
            0.5}),
    [](const auto& info) { return std::string(info.param.name); });

class ModeChoice : public UpdateCheckFixture,
                   public ::testing::WithParamInterface<std::vector<std::string>> {};

// The option anywhere, the program's own name included, selects update-check mode: no runtime directory,
// no host, and the updater's (here: missing) cycle decides the end.
TEST_P(ModeChoice, OptionAnywhereSelectsUpdateCheckMode) {
    install_executable(TAVIK_HOST_STANDIN, launcher_in(bundle).parent_path() / "tavikVpn-bin");
    auto o = update_check(std::nullopt, log);
    o.argv = GetParam();
    if (o.argv->front().empty()) o.argv->front() = o.executable;
    o.environment["TAVIK_TEST_RECORD"] = (tmp.path() / "record").string();
    Child launcher(o);
    EXPECT_EQ(exit_text(launcher.wait(10s)), "exit 71");
    EXPECT_EQ(read_lines(log).size(), 1u);
    EXPECT_FALSE(fs::exists(tmp.path() / "home")) << "launcher mode's steps must not run";
    EXPECT_FALSE(fs::exists(tmp.path() / "record")) << "the host must not run";
}

INSTANTIATE_TEST_SUITE_P(Positions, ModeChoice,
                         ::testing::Values(std::vector<std::string>{"--update-check"},
                                           std::vector<std::string>{"", "a", "--path=/x", "--update-check"},
                                           std::vector<std::string>{"", "--update-check", "b"}));

TEST_F(UpdateCheckFixture, WillInstallAsksOtherInstancesToQuitAndWaitsForTheFramework) {
    const auto otherLog = tmp.path() / "other-syslog";
    Child other(update_check("found other\nwait 20000\nfinished\n", otherLog));
    ASSERT_TRUE(wait_for_line(otherLog, "found update other", 10s)) << "the other instance did not start";

    Child launcher(update_check("will-install 5.0\nwait 300\nfinished\n", log));
    // The polite request ends the other instance normally.
    EXPECT_EQ(exit_text(other.wait(5s)), "exit 0");
    const auto finished = wait_for_line(log, "update cycle finished", 5s);
    ASSERT_TRUE(finished);
    // Nothing after will-install: no quit, and no request to ourselves.
    std::this_thread::sleep_until(*finished + 1200ms);
    EXPECT_FALSE(launcher.poll()) << "ended with " << exit_text(*launcher.poll());
    EXPECT_EQ(read_lines(log),
              (std::vector<std::string>{kLog + "will install update 5.0; terminating host app processes",
                                        kLog + "update cycle finished error=none installStarted=true"}));
}

struct Signals {
    std::vector<double> terms;  // seconds after the reference time
    bool ready = false;
};

Signals read_signals(const fs::path& record, Clock::time_point reference) {
    Signals signals;
    for (const auto& line : read_lines(record)) {
        const auto blank = line.find(' ');
        const Clock::time_point at{std::chrono::nanoseconds(std::stoll(line.substr(blank + 1)))};
        if (line.starts_with("ready")) signals.ready = true;
        if (line.starts_with("TERM")) signals.terms.push_back(seconds(at - reference));
    }
    return signals;
}

// A signal stand-in (tests/signal_standin.cpp) at an executable path, recording into `record`.
struct Standin {
    fs::path executable;
    const char* mode;  // "stay" or "exit" on SIGTERM
    fs::path record;
    std::unique_ptr<Child> child;
};

// Starts every stand-in and waits until each has its handler in place.
::testing::AssertionResult start_standins(std::span<Standin> standins) {
    for (auto& s : standins) {
        install_executable(TAVIK_SIGNAL_STANDIN, s.executable);
        SpawnOptions o;
        o.executable = s.executable.string();
        o.argv = std::vector<std::string>{o.executable, s.record.string(), s.mode};
        s.child = std::make_unique<Child>(o);
    }
    for (auto& s : standins) {
        if (!wait_until([&] { return read_signals(s.record, {}).ready; }, 10s))
            return ::testing::AssertionFailure() << s.executable << " did not start";
    }
    return ::testing::AssertionSuccess();
}

// The fixed identifier stands in for the main bundle's missing one and for nothing else: an unrelated
// program in some other bundle without an identifier is left alone, while an instance of the application
// that names the identifier is asked to quit.
TEST_F(UpdateCheckFixture, FixedIdentifierIsTheMainBundlesOnly) {
    bundle = make_bundle(tmp.path() / "main", std::nullopt);
    const auto nameless = make_bundle(tmp.path() / "nameless", std::nullopt);
    const auto instance = make_bundle(tmp.path() / "instance", std::string(platform::kFixedBundleIdentifier));
    Standin standins[] = {
        {launcher_in(nameless).parent_path() / "other", "stay", tmp.path() / "nameless.rec", nullptr},
        {launcher_in(instance).parent_path() / "other", "exit", tmp.path() / "instance.rec", nullptr}};
    ASSERT_TRUE(start_standins(standins));

    Child launcher(update_check("install-on-quit 8.0\n", log));
    ASSERT_TRUE(wait_for_line(log, "install on quit requested", 10s));
    auto& [unrelated, other_instance] = standins;
    EXPECT_EQ(exit_text(other_instance.child->wait(5s)), "exit 0")
        << "the application's instance was not asked";
    std::this_thread::sleep_for(300ms);  // any request to the unrelated one would have arrived by now
    EXPECT_TRUE(read_signals(unrelated.record, {}).terms.empty());
    EXPECT_FALSE(unrelated.child->poll());
}

// The stand-ins at the bundle's three paths: the host and the menu-bar program sit in Contents/MacOS and
// so count as running applications (asked to quit at once); all of them ignore SIGTERM except the
// extension. The bundle's path holds regular-expression characters, and a decoy whose command line
// matches the path's unescaped form must be left alone.
TEST_F(UpdateCheckFixture, InstallOnQuitStopsTheExecutablesThenInstalls) {
    bundle = make_bundle(tmp.path() / "apps|v1", identifier);
    const auto macos = launcher_in(bundle).parent_path();
    Standin standins[] = {
        {macos / "tavikVpn-bin", "stay", tmp.path() / "host.rec", nullptr},
        {macos / "extensions/tavikExtension/bin/index-darwin", "exit", tmp.path() / "ext.rec", nullptr},
        {macos / "tavikvpn-menubar", "stay", tmp.path() / "menubar.rec", nullptr},
        {tmp.path() / "apps-decoy", "stay", tmp.path() / "decoy.rec", nullptr}};
    ASSERT_TRUE(start_standins(standins));
    auto& [host, extension, menubar, decoy] = standins;

    Child launcher(update_check("install-on-quit 6.0\n", log));
    const auto report = wait_for_line(log, "install on quit requested", 10s);
    ASSERT_TRUE(report);
    std::optional<Clock::time_point> installed;
    wait_until(
        [&] {
            for (auto& s : standins) s.child->poll();
            if (!installed && read_file(log).find("[updater] immediate installation") != std::string::npos)
                installed = Clock::now();
            return installed && host.child->poll() && extension.child->poll() && menubar.child->poll();
        },
        15s);

    // The polite request at once to the two in Contents/MacOS; the terminate pass starts at 0.75 s and the
    // kill pass at 1.75 s, each going through the paths in order, one pkill after the other. On a busy
    // machine one pkill can take a good part of a second, so only the first path of a pass is held to
    // the pass's start; the later ones are held to the order.
    const auto hostTerms = read_signals(host.record, *report).terms;
    const auto extensionTerms = read_signals(extension.record, *report).terms;
    const auto menubarTerms = read_signals(menubar.record, *report).terms;
    ASSERT_EQ(hostTerms.size(), 2u);
    ASSERT_EQ(extensionTerms.size(), 1u);
    ASSERT_EQ(menubarTerms.size(), 2u);
    for (double polite : {hostTerms[0], menubarTerms[0]}) {
        EXPECT_GT(polite, -0.1);
        EXPECT_LT(polite, kLateness);
    }
    EXPECT_GT(hostTerms[1], 0.65);
    EXPECT_LT(hostTerms[1], 0.75 + kLateness);
    EXPECT_LT(hostTerms[1], extensionTerms[0]);
    EXPECT_LT(extensionTerms[0], menubarTerms[1]);

    for (auto* s : {&host, &extension, &menubar})
        ASSERT_TRUE(s->child->poll()) << s->executable << " still runs";
    EXPECT_EQ(exit_text(*extension.child->poll()), "exit 0") << "the extension ends on SIGTERM";
    EXPECT_EQ(exit_text(*host.child->poll()), "signal 9") << "the host ignores SIGTERM and is killed";
    EXPECT_EQ(exit_text(*menubar.child->poll()), "signal 9");
    const double hostKilled = seconds(*host.child->endedAt() - *report);
    const double menubarKilled = seconds(*menubar.child->endedAt() - *report);
    EXPECT_GT(hostKilled, 1.65);
    EXPECT_LT(hostKilled, 1.75 + kLateness);
    EXPECT_LT(hostKilled, menubarKilled);
    EXPECT_LT(menubarTerms[1], menubarKilled);
    EXPECT_TRUE(read_signals(decoy.record, *report).terms.empty());
    EXPECT_FALSE(decoy.child->poll()) << "the decoy must be left alone";

    // The immediate installation once, 2.5 s after the report; the launcher waits for the framework.
    ASSERT_TRUE(installed);
    EXPECT_GT(seconds(*installed - *report), 2.4);
    EXPECT_LT(seconds(*installed - *report), 2.5 + kLateness);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(launcher.poll());
    EXPECT_EQ(read_lines(log),
              (std::vector<std::string>{kLog + "install on quit requested; terminating host app processes",
                                        kLog + "starting the immediate installation",
                                        "[updater] immediate installation of 6.0"}));
}

}  // namespace
}  // namespace tavik_launcher::test
