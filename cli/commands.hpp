#pragma once
// The commands that tavik-cli dispatches to. Each returns success or an error with its chain of context
// messages; main turns an error into the "Error: " report and exit status 1.
//
// The asynchronous ones are coroutines started by block_on: their own code runs on the main thread (in
// Runtime::main_context()), and what they spawn belongs on Runtime::io(), the worker pool. Ctrl-C keeps
// its default action unless a command installs its own handling.

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "cli/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavik_cli {

using CommandTask = boost::asio::awaitable<tavik_base::Result<void>>;

// Runs a command's coroutine on the main thread until it finishes. An exception that escapes the
// coroutine is rethrown here.
tavik_base::Result<void> block_on(Runtime& rt, CommandTask task);

// Runs the chosen command to completion.
tavik_base::Result<void> dispatch(Runtime& rt, Commands command);

CommandTask cmd_probe(Runtime& rt, std::string relay, std::uint64_t timeout_secs);
tavik_base::Result<void> cmd_bench(std::uint32_t rounds, std::size_t size);
tavik_base::Result<void> cmd_keygen(std::filesystem::path output);
CommandTask cmd_wg(Runtime& rt, commands::Wg args);

namespace wg_cmd {
CommandTask run_prewarm(Runtime& rt, std::string wg_tun_name);
}  // namespace wg_cmd

}  // namespace tavik_cli
