#include "cli/entry.hpp"

#include "base/log.hpp"
#include "cli/commands.hpp"
#include "cli/error_report.hpp"
#include "cli/parse.hpp"
#include "cli/runtime.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>

namespace tavik_cli {

namespace {

void print(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`tavik-cli ... | head`) makes writes fail instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto runtime = Runtime::build();
    if (!runtime) {
        print(stderr, "Failed building the Runtime: " + runtime.error().message() + "\n");
        return 101;
    }

    // The process-wide TLS library set-up; a second initialisation is harmless, so the result is ignored.
    (void)OPENSSL_init_ssl(0, nullptr);

    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    ParseOutcome parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        print(stdout, exit->out);
        print(stderr, exit->err);
        return exit->status;
    }
    Cli& cli = std::get<Cli>(parsed);

    tavik_base::log::init_stdout(cli.verbose);

    try {
        tavik_base::Result<void> result = dispatch(**runtime, std::move(cli.command));
        std::fflush(stdout);
        if (!result) {
            print(stderr, error_report(result.error()));
            return 1;
        }
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::string report = "fatal: unexpected exception: ";
        tavik_base::log::append_escaped(report, e.what());  // a library's text may quote what it was given
        print(stderr, report + "\n");
        return 101;
    }
    return 0;
}

}  // namespace tavik_cli
