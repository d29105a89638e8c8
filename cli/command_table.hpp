#pragma once
// What the command line accepts and how its help describes it: one table that both the parser and the
// help renderer read. The options every command gets (-v, -h/--help), the program's -V/--version and the
// `help` subcommand of the program and of each command group are added by those two, not listed here.

#include <string_view>
#include <vector>

namespace tavik_cli::cmdtable {

inline constexpr std::string_view kProgram = "tavik-cli";
inline constexpr std::string_view kVersion = "2.0.0-alpha.1";

struct Opt {
    char short_name = 0;            // 0: long form only
    std::string_view long_name;     // without the leading "--"
    std::string_view value_name;    // empty: a flag that takes no value
    std::string_view help;
    std::string_view default_value; // shown as "[default: ...]"; empty: none
    bool required = false;
    bool repeatable = false;        // a list: one value per occurrence
    bool split_comma = false;       // a list: each value is also split at ","
    bool path = false;              // a file path: any bytes the system takes; every other value is text,
                                    // which must be UTF-8
};

struct Cmd {
    std::string_view name;
    std::string_view about;       // the short help, also what the listing shows
    std::string_view long_about;  // what --help shows; empty when there is no long help
    std::vector<Opt> options;
    std::vector<Cmd> subcommands; // non-empty: a command group that needs one of them

    bool is_group() const { return !subcommands.empty(); }
    const Opt* find_long(std::string_view long_name) const;
    const Cmd* find_sub(std::string_view sub_name) const;
};

// The program itself: its about text and its subcommands.
const Cmd& program();

// The `help` subcommand of the program and of each command group.
const Cmd& help_command();

// The global flag that every command accepts.
const Opt& verbose_option();

}  // namespace tavik_cli::cmdtable
