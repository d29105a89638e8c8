#pragma once

#include <memory>

namespace tavik_launcher::platform {

enum class ActivationPolicy { regular, accessory, prohibited };

// What the application object asks of its delegate. Operations not overridden answer as the platform does
// for a delegate that does not implement them.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

// The process's one application object: activation policy, delegate, activation, event loop, termination.
class Application {
  public:
    static Application& shared();

    void setActivationPolicy(ActivationPolicy policy);
    ActivationPolicy activationPolicy() const { return policy_; }
    bool isActive() const { return active_; }

    // The application does not own its delegate.
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate);
    std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_.lock(); }

    void activate(bool ignoringOtherApps);

    // Runs the event loop on the calling thread: sends launch finished, then runs the main queue's work.
    // A polite terminate request from another process (SIGTERM here) arrives as a termination on the main
    // queue. On this platform the loop never returns.
    void run();

    // Ends the process normally, with status 0. The sender is unused, as on the platform.
    [[noreturn]] void terminate(const void* sender);

    // A window layer reports that the application's last window closed; the delegate decides whether
    // that ends the application.
    void lastWindowClosed();

  private:
    Application() = default;
    void watchTerminateRequests();

    ActivationPolicy policy_ = ActivationPolicy::prohibited;
    std::weak_ptr<ApplicationDelegate> delegate_;
    bool active_ = false;
};

}  // namespace tavik_launcher::platform
