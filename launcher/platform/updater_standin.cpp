/*
 * Plays a scripted update check to the updater delegate in place of a real framework. The script
 * is parsed into reports, each stamped with its delay from the start of the check, and a check
 * posts them to the main queue, where Updater::deliver turns each into a delegate call. A script
 * that cannot be loaded becomes a one-report script, so a failure reaches the delegate by the same
 * path as any other ending. The controller and the posted blocks share one Updater, which the
 * blocks hold only weakly.
 */
#include "launcher/platform/updater_standin.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "launcher/platform/application.hpp"
#include "launcher/platform/dispatch.hpp"
#include "launcher/platform/system_log.hpp"
#include "launcher/platform/updater.hpp"

namespace tavik_launcher::platform {

namespace {

using Kind = ScriptedReport::Kind;

struct Keyword {
    std::string_view word;
    Kind kind;
    // Whether a text after the word must, must not or may be present; parse_update_script enforces
    // it, so deliver need not check.
    enum { none, required, optional } text;
};

constexpr Keyword kKeywords[] = {
    {"found", Kind::found, Keyword::required},
    {"will-download", Kind::willDownload, Keyword::required},
    {"did-download", Kind::didDownload, Keyword::required},
    {"will-install", Kind::willInstall, Keyword::required},
    {"will-relaunch", Kind::willRelaunch, Keyword::none},
    {"install-on-quit", Kind::installOnQuit, Keyword::required},
    {"aborted", Kind::aborted, Keyword::required},
    {"finished", Kind::finished, Keyword::optional},
    {"window-closed", Kind::windowClosed, Keyword::none},
};

// Fills both members: checkForUpdates plays the reports and does not look at the error, so the
// problem has to be a finished report to reach the delegate.
ParsedScript failedScript(const std::string& problem) {
    return {{ScriptedReport{Kind::finished, problem, std::chrono::milliseconds(0)}}, Error{problem}};
}

ParsedScript loadScript() {
    const char* path = std::getenv(kUpdaterScriptVariable);
    if (path == nullptr || *path == '\0') return failedScript(kNoFrameworkText);
    std::ifstream in(path, std::ios::binary);
    if (!in) return failedScript(std::string("cannot read update script ") + path);
    auto parsed = parse_update_script(std::string(std::istreambuf_iterator<char>(in), {}));
    if (parsed.error)
        return failedScript("update script " + std::string(path) + ": " + parsed.error->localizedDescription);
    return parsed;
}

}  // namespace

// Stops at the first bad line and drops the reports read before it, so a caller gets either the
// whole script or just an error.
ParsedScript parse_update_script(const std::string& text) {
    ParsedScript script;
    std::istringstream lines(text);
    std::string line;
    std::chrono::milliseconds at(0);
    for (int number = 1; std::getline(lines, line); ++number) {
        // getline leaves the carriage return of a CRLF ending; without this it would become part
        // of the text, or make a blank line an unknown report.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        const auto blank = line.find(' ');
        const std::string word = line.substr(0, blank);
        std::optional<std::string> rest;
        // A blank with nothing after it gives an empty text, not a missing one: "finished " ends
        // the cycle with an error whose text is empty, "finished" without an error.
        if (blank != std::string::npos) rest = line.substr(blank + 1);
        const auto fail = [&](const std::string& problem) {
            return ParsedScript{{}, Error{"line " + std::to_string(number) + ": " + problem}};
        };
        if (word == "wait") {
            // from_chars leaves ms untouched when it finds no digits or the number overflows, so
            // the -1 makes the range test refuse both; comparing the end pointer refuses trailing
            // characters, as in "5x".
            long long ms = -1;
            const char* end = rest ? rest->data() + rest->size() : nullptr;
            if (!rest || std::from_chars(rest->data(), end, ms).ptr != end || ms < 0)
                return fail("wait needs a number of milliseconds");
            // Delays add up: "wait 100", "finished", "wait 50", "finished" puts the two reports at
            // 100 and 150 ms.
            at += std::chrono::milliseconds(ms);
            continue;
        }
        const Keyword* keyword = nullptr;
        for (const auto& candidate : kKeywords)
            if (candidate.word == word) keyword = &candidate;
        if (keyword == nullptr) return fail("unknown report `" + word + "`");
        if (keyword->text == Keyword::required && !rest) return fail("`" + word + "` needs a text");
        if (keyword->text == Keyword::none && rest) return fail("`" + word + "` takes no text");
        script.reports.push_back({keyword->kind, rest, at});
    }
    return script;
}

struct StandardUpdaterController::Updater {
    std::weak_ptr<UpdaterDelegate> delegate;
    std::optional<ParsedScript> script;  // read when the updater starts
    // Set by checkForUpdates and cleared only by a finished report, so a script needs a finished
    // line if the same controller is to check again.
    bool checking = false;

    void deliver(const ScriptedReport& report) {
        // Holds the delegate alive through the call; once it is gone, reports are dropped.
        auto target = delegate.lock();
        if (!target) return;
        const UpdateItem item{report.text.value_or("")};
        const Error error{report.text.value_or("")};
        switch (report.kind) {
            case Kind::found:
                target->updateFound(item);
                break;
            case Kind::willDownload:
                target->willDownloadUpdate(item, DownloadRequest{});
                break;
            case Kind::didDownload:
                target->didDownloadUpdate(item);
                break;
            case Kind::willInstall:
                target->willInstallUpdate(item);
                break;
            case Kind::willRelaunch:
                target->willRelaunchApplication();
                break;
            case Kind::installOnQuit: {
                // The stand-in installs nothing; it records in the system log that the installation
                // was started, so that a caller can see when and how often that happens.
                const std::string version = item.displayVersionString;
                // The action captures its own copy of the version because the delegate may keep it
                // and call it after this report is gone.
                const bool delegateInstalls = target->willInstallUpdateOnQuit(
                    item, [version] { system_log("[updater] immediate installation of " + version); });
                if (!delegateInstalls)
                    system_log("[updater] installation of " + version + " left until quit");
                break;
            }
            case Kind::aborted:
                target->updateAborted(error);
                break;
            case Kind::finished:
                // Cleared before the call, so that the delegate can start the next check from
                // within updateCycleFinished.
                checking = false;
                target->updateCycleFinished(UpdateCheck::updates,
                                            report.text ? std::optional<Error>(error) : std::nullopt);
                break;
            case Kind::windowClosed:
                // Goes to the application rather than the delegate, yet still only while the
                // delegate exists, because of the lock above.
                Application::shared().lastWindowClosed();
                break;
        }
    }
};

StandardUpdaterController::StandardUpdaterController(bool startingUpdater,
                                                     std::weak_ptr<UpdaterDelegate> updaterDelegate,
                                                     UserDriverDelegate* /*userDriverDelegate*/)
    : updater_(std::make_shared<Updater>()) {
    updater_->delegate = std::move(updaterDelegate);
    // Reading now fixes the script at construction; otherwise the first check reads it. Either way
    // it is kept, so later checks replay it without rereading the file.
    if (startingUpdater) updater_->script = loadScript();
}

StandardUpdaterController::~StandardUpdaterController() = default;

void StandardUpdaterController::checkForUpdates(const void* /*sender*/) {
    if (updater_->checking) return;  // one check at a time, as the framework's own action does
    if (!updater_->script) updater_->script = loadScript();
    updater_->checking = true;
    // Reports arrive on the main queue; a controller that is gone sends no more of them.
    std::weak_ptr<Updater> weak = updater_;
    for (const auto& report : updater_->script->reports) {
        DispatchQueue::main().asyncAfter(report.at, [weak, report] {
            // The locked pointer keeps the Updater alive until deliver returns, even if the
            // delegate destroys the controller during the call.
            if (auto updater = weak.lock()) updater->deliver(report);
        });
    }
}

}  // namespace tavik_launcher::platform
