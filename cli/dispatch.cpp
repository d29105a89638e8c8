/*
 * Runs the handler for the parsed command and returns its result. std::visit picks the lambda
 * whose parameter type is the alternative held. Handlers that are coroutines go through block_on,
 * so dispatch() returns only when they have finished.
 */
#include "cli/commands.hpp"
#include "cli/dns_leak_block_cmd.hpp"
#include "cli/killswitch_cmd.hpp"

namespace tavik_cli {

namespace {
// Inherits from the lambdas and pulls in their call operators, so that they form one overload set
// for std::visit.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 14 (the fuzz build) does not deduce an aggregate's template arguments by itself.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

tavik_base::Result<void> dispatch(Runtime& rt, Commands command) {
    return std::visit(
        Overloaded{
            [&](commands::Probe& c) { return block_on(rt, cmd_probe(rt, std::move(c.relay), c.timeout)); },
            [&](commands::Bench& c) { return cmd_bench(c.rounds, c.size); },
            [&](commands::Keygen& c) { return cmd_keygen(std::move(c.output)); },
            [&](commands::Wg& c) { return block_on(rt, cmd_wg(rt, std::move(c))); },
            [&](commands::Killswitch& c) { return killswitch_cmd::run(std::move(c.cmd)); },
            [&](commands::DnsLeakBlock& c) { return dns_leak_block_cmd::run(std::move(c.cmd)); },
            [&](commands::WgPrewarm& c) { return block_on(rt, wg_cmd::run_prewarm(rt, std::move(c.wg_tun_name))); },
        },
        command);
}

}  // namespace tavik_cli
