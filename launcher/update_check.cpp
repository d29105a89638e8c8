/*
 * Runs one update check in an application process of its own and stops the bundle's other
 * processes before an install. run_update_check_mode installs the shared delegate and enters the
 * event loop; after launch the delegate creates the updater and queues the check. The updater
 * reports back through the callbacks, and the two that precede an install also queue the signal
 * passes. updateCycleFinished then ends the process after a short delay, unless installStarted is
 * set.
 */
#include "launcher/update_check.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "launcher/platform/bundle.hpp"
#include "launcher/platform/dispatch.hpp"
#include "launcher/platform/process.hpp"
#include "launcher/platform/running_application.hpp"
#include "launcher/platform/system_log.hpp"

namespace tavik_launcher {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::system_log;

namespace {

constexpr int kExitUpdateError = 71;

constexpr auto kTerminatePassDelay = 750ms;
// Both passes are timed from the same call, so the kill is due 1750 - 750 = 1000 ms after the
// terminate signal.
constexpr auto kKillPassDelay = 1750ms;
constexpr auto kImmediateInstallationDelay = 2500ms;
constexpr auto kQuitDelay = 500ms;

constexpr const char* kPkill = "/usr/bin/pkill";

// The bundle's executables that must not run while it is replaced, relative to the bundle.
constexpr std::array<std::string_view, 3> kBundleExecutables = {
    "/Contents/MacOS/tavikVpn-bin",
    "/Contents/MacOS/extensions/tavikExtension/bin/index-darwin",
    "/Contents/MacOS/tavikvpn-menubar",
};

void log(const std::string& what) {
    system_log("[launcher] software update: " + what);
}

}  // namespace

std::shared_ptr<UpdateCheckDelegate> UpdateCheckApp::retainedDelegate;

void run_update_check_mode() {
    auto& application = platform::Application::shared();
    application.setActivationPolicy(platform::ActivationPolicy::regular);
    // A shared_ptr must own the delegate before a callback runs: weak_from_this would otherwise be
    // empty and shared_from_this would throw.
    UpdateCheckApp::retainedDelegate = std::make_shared<UpdateCheckDelegate>();
    application.setDelegate(UpdateCheckApp::retainedDelegate);
    application.activate(true);
    application.run();
}

void UpdateCheckDelegate::applicationDidFinishLaunching() {
    // The delegate owns the controller, so the controller gets only a weak pointer back; a strong
    // one would make a cycle.
    updaterController =
        std::make_unique<platform::StandardUpdaterController>(true, weak_from_this(), nullptr);
    // After the launch handling has returned.
    DispatchQueue::main().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->updaterController) self->updaterController->checkForUpdates(nullptr);
    });
}

void UpdateCheckDelegate::updateFound(const platform::UpdateItem& item) {
    log("found update " + item.displayVersionString);
}

void UpdateCheckDelegate::willDownloadUpdate(const platform::UpdateItem& item,
                                             const platform::DownloadRequest&) {
    log("will download update " + item.displayVersionString);
}

void UpdateCheckDelegate::didDownloadUpdate(const platform::UpdateItem& item) {
    log("downloaded update " + item.displayVersionString);
}

void UpdateCheckDelegate::willInstallUpdate(const platform::UpdateItem& item) {
    // Set first, since updateCycleFinished reads it to decide whether this process may quit.
    installStarted = true;
    log("will install update " + item.displayVersionString + "; terminating host app processes");
    terminateHostAppProcesses();
}

void UpdateCheckDelegate::willRelaunchApplication() {
    log("will relaunch the application");
}

bool UpdateCheckDelegate::willInstallUpdateOnQuit(const platform::UpdateItem&,
                                                  std::function<void()> immediateInstallation) {
    log("install on quit requested; terminating host app processes");
    terminateHostAppProcesses();
    // The handler is copied into the block, which is due 750 ms after the kill pass; true is
    // returned long before it runs.
    DispatchQueue::main().asyncAfter(kImmediateInstallationDelay, [immediateInstallation] {
        log("starting the immediate installation");
        immediateInstallation();
    });
    return true;
}

void UpdateCheckDelegate::updateAborted(const platform::Error& error) {
    log("update aborted: " + error.localizedDescription);
}

void UpdateCheckDelegate::updateCycleFinished(platform::UpdateCheck,
                                              const std::optional<platform::Error>& error) {
    log("update cycle finished error=" + (error ? error->localizedDescription : std::string("none")) +
        " installStarted=" + (installStarted ? "true" : "false"));
    if (installStarted) return;  // the framework ends the process as part of the install
    // The error is a reference to the caller's object, so the delayed block carries just whether
    // there was one.
    DispatchQueue::main().asyncAfter(kQuitDelay, [failed = error.has_value()] {
        if (failed) std::exit(kExitUpdateError);
        platform::Application::shared().terminate(nullptr);
    });
}

// Closing a window must not end the process; updateCycleFinished decides when to quit.
bool UpdateCheckDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    return false;
}

void UpdateCheckDelegate::terminateHostAppProcesses() {
    // This process can carry the same bundle identifier as those it stops, so its own id is needed
    // to leave it out.
    const pid_t self = getpid();
    const auto& bundle = platform::Bundle::main();
    const std::string identifier =
        bundle.bundleIdentifier().value_or(std::string(platform::kFixedBundleIdentifier));
    for (auto& application :
         platform::RunningApplication::runningApplicationsWithBundleIdentifier(identifier)) {
        if (application.processIdentifier() != self) application.terminate();
    }

    std::vector<std::string> paths;
    for (auto executable : kBundleExecutables) paths.push_back(bundle.bundlePath() + std::string(executable));
    // Builds one delayed block per signal. Each holds a shared pointer to the delegate and its own
    // copy of the paths, as both are used after this method has returned. Here self is the
    // delegate, not the process id above.
    auto pass = [self = shared_from_this(), paths](const char* signal) {
        return [self, paths, signal] {
            for (const auto& path : paths) self->runPkill(signal, path);
        };
    };
    DispatchQueue::global().asyncAfter(kTerminatePassDelay, pass("-TERM"));
    DispatchQueue::global().asyncAfter(kKillPassDelay, pass("-KILL"));
}

void UpdateCheckDelegate::runPkill(const std::string& signal, const std::string& pattern) {
    platform::Process pkill(kPkill, {signal, "-f", literal_pattern(pattern)});
    if (auto error = pkill.run()) {
        system_log("[launcher] pkill failed for " + pattern + ": " + error->localizedDescription);
        return;
    }
    pkill.waitUntilExit();  // finding no process is a normal outcome
}

// Puts a backslash before each character of kSpecial: /tavik.app becomes /tavik\.app, where a bare
// dot would match any character. A hyphen needs none, as it is special only inside brackets and
// those are escaped.
std::string literal_pattern(const std::string& text) {
    static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
    std::string pattern;
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace tavik_launcher
