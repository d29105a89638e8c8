#include "launcher/platform/application.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher/platform/dispatch.hpp"

namespace tavik_launcher::platform {

namespace {

int terminateRequestPipe[2] = {-1, -1};

void onTerminateRequest(int) {
    const int saved = errno;
    const char byte = 'q';
    [[maybe_unused]] auto written = write(terminateRequestPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

Application& Application::shared() {
    static Application* application = new Application();  // lives until the process ends
    return *application;
}

void Application::setActivationPolicy(ActivationPolicy policy) {
    policy_ = policy;
}

void Application::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

// There is no window server here: activation only records that the application asked to come forward.
void Application::activate(bool /*ignoringOtherApps*/) {
    active_ = true;
}

void Application::run() {
    watchTerminateRequests();
    DispatchQueue::main().async([this] {
        if (auto delegate = delegate_.lock()) delegate->applicationDidFinishLaunching();
    });
    DispatchQueue::main().drainForever();
}

// Another process asks us to quit with SIGTERM, the polite request of this platform. The handler only wakes
// a watcher thread, which hands the request to the main queue like any other event.
void Application::watchTerminateRequests() {
    if (pipe2(terminateRequestPipe, O_CLOEXEC) != 0) {
        std::perror("[launcher] terminate-request pipe");
        return;  // without the pipe SIGTERM keeps its default action, which also ends the process
    }
    struct sigaction action {};
    action.sa_handler = onTerminateRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    std::thread([] {
        char byte;
        for (;;) {
            const auto got = read(terminateRequestPipe[0], &byte, 1);
            if (got == 1) break;
            if (got < 0 && errno == EINTR) continue;
            return;
        }
        DispatchQueue::main().async([] { Application::shared().terminate(nullptr); });
    }).detach();
}

void Application::terminate(const void* /*sender*/) {
    std::exit(0);
}

void Application::lastWindowClosed() {
    auto delegate = delegate_.lock();
    if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed()) terminate(nullptr);
}

}  // namespace tavik_launcher::platform
