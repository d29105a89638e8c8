#pragma once
// The tavik-farend program's command line: the far end's options, what to write for a client, and where the
// control socket goes. Checked before anything is started.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/usage.hpp"

namespace tavik_testbed::farend {

struct ProgramOptions {
    FarEndOptions far_end;
    std::optional<std::string> config_out;  // write a client configuration file here
    ClientConfigOptions config;             // what goes into it
    std::optional<std::string> control;     // the control socket's path
    bool verbose = false;
};

using tavik_testbed::UsageExit;

// A usage problem or --help gives the text to print and the status to leave with.
tavik_base::Result<ProgramOptions, UsageExit> parse_command_line(int argc, const char* const* argv);

}  // namespace tavik_testbed::farend
