#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/platform/application.hpp"
#include "launcher/platform/updater.hpp"

namespace tavik_launcher {

// The command-line word that selects update-check mode; the desktop application passes the same text.
inline constexpr std::string_view kUpdateCheckOption = "--update-check";

// Drives one user-initiated update check and stops the application's other processes before an install.
// It is both the application's delegate and the updater's delegate; everything runs on the main queue
// except the two signal passes, which run on the global queue.
class UpdateCheckDelegate final : public platform::ApplicationDelegate,
                                  public platform::UpdaterDelegate,
                                  public std::enable_shared_from_this<UpdateCheckDelegate> {
  public:
    void applicationDidFinishLaunching() override;
    void updateFound(const platform::UpdateItem& item) override;
    void willDownloadUpdate(const platform::UpdateItem& item,
                            const platform::DownloadRequest& request) override;
    void didDownloadUpdate(const platform::UpdateItem& item) override;
    void willInstallUpdate(const platform::UpdateItem& item) override;
    void willRelaunchApplication() override;
    bool willInstallUpdateOnQuit(const platform::UpdateItem& item,
                                 std::function<void()> immediateInstallation) override;
    void updateAborted(const platform::Error& error) override;
    void updateCycleFinished(platform::UpdateCheck check,
                             const std::optional<platform::Error>& error) override;
    bool applicationShouldTerminateAfterLastWindowClosed() override;

    // Asks the other running instances to quit and queues the terminate and kill passes over the
    // bundle's executables. Returns at once.
    void terminateHostAppProcesses();
    // Runs /usr/bin/pkill with the signal argument, -f and the pattern, and waits for it to end.
    void runPkill(const std::string& signal, const std::string& pattern);

    std::unique_ptr<platform::StandardUpdaterController> updaterController;
    bool installStarted = false;
};

// Keeps the delegate alive for the life of the process: the application does not own its delegate.
struct UpdateCheckApp {
    UpdateCheckApp() = delete;
    static std::shared_ptr<UpdateCheckDelegate> retainedDelegate;
};

// Sets up the application with an UpdateCheckDelegate and runs its event loop.
void run_update_check_mode();

// pkill reads its pattern as an extended regular expression; this one matches exactly the given text.
std::string literal_pattern(const std::string& text);

}  // namespace tavik_launcher
