#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/platform/error.hpp"

namespace tavik_launcher::platform {

// The software-update framework as the launcher uses it: a standard updater controller with a
// user-initiated check, and the reports it sends to its updater delegate on the main queue.

struct UpdateItem {
    std::string displayVersionString;
};

// The framework's request object for a download; the launcher does not look into it.
struct DownloadRequest {};

enum class UpdateCheck { updates, updatesInBackground, updateInformation };

class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;
    virtual void updateFound(const UpdateItem&) {}
    virtual void willDownloadUpdate(const UpdateItem&, const DownloadRequest&) {}
    virtual void didDownloadUpdate(const UpdateItem&) {}
    virtual void willInstallUpdate(const UpdateItem&) {}
    virtual void willRelaunchApplication() {}
    // True: the delegate takes charge of starting the installation by calling the action once.
    virtual bool willInstallUpdateOnQuit(const UpdateItem&, std::function<void()> /*immediateInstallation*/) {
        return false;
    }
    virtual void updateAborted(const Error&) {}
    virtual void updateCycleFinished(UpdateCheck, const std::optional<Error>&) {}
};

// The delegate of the framework's own user interface; the launcher passes none.
class UserDriverDelegate;

class StandardUpdaterController {
  public:
    // The framework holds its updater delegate weakly, as the application holds its delegate.
    StandardUpdaterController(bool startingUpdater, std::weak_ptr<UpdaterDelegate> updaterDelegate,
                              UserDriverDelegate* userDriverDelegate);
    ~StandardUpdaterController();
    StandardUpdaterController(const StandardUpdaterController&) = delete;
    StandardUpdaterController& operator=(const StandardUpdaterController&) = delete;

    // Starts a user-initiated check; the sender is unused.
    void checkForUpdates(const void* sender);

    struct Updater;

  private:
    std::shared_ptr<Updater> updater_;
};

}  // namespace tavik_launcher::platform
