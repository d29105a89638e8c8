#pragma once

#include <gtest/gtest.h>

#include "launcher/tests/test_support.hpp"

namespace tavik_launcher::test {

// A bundle with an identifier of its own, so that instances of parallel tests never see each other.
class UpdateCheckFixture : public ::testing::Test {
  protected:
    // Options to start the bundle's launcher in update-check mode; without a script the updater stand-in
    // has nothing to play.
    SpawnOptions update_check(const std::optional<std::string>& script, const fs::path& logFile) {
        SpawnOptions o;
        o.executable = launcher_in(bundle).string();
        o.argv = std::vector<std::string>{o.executable, "--update-check"};
        o.environment = {{"HOME", (tmp.path() / "home").string()},
                         {"TAVIK_LAUNCHER_LOG_FILE", logFile.string()}};
        if (script) {
            const auto path = tmp.path() / ("script-" + std::to_string(++scripts));
            write_file(path, *script);
            o.environment["TAVIK_UPDATER_SCRIPT"] = path.string();
        }
        o.standardError = tmp.path() / ("stderr-" + std::to_string(scripts));
        return o;
    }

    // When a line holding the text was first seen in the log.
    std::optional<Clock::time_point> wait_for_line(const fs::path& logFile, const std::string& text,
                                                   Clock::duration timeout) {
        if (!wait_until([&] { return read_file(logFile).find(text) != std::string::npos; }, timeout))
            return std::nullopt;
        return Clock::now();
    }

    TempDir tmp;
    std::string identifier = unique_identifier();
    fs::path bundle = make_bundle(tmp.path(), identifier);
    fs::path log = tmp.path() / "syslog";
    int scripts = 0;
};

}  // namespace tavik_launcher::test
