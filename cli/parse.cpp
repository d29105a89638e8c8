#include "cli/parse.hpp"

#include "cli/command_table.hpp"
#include "cli/help.hpp"
#include "cli/number.hpp"
#include "cli/suggest.hpp"

#include "base/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace tavik_cli {

namespace {

// One command of the parser with its CLI11 counterpart. CLI11 matches words and options; everything it
// would decide on its own (requirements, conversions, help, errors) is decided here instead, from the
// command table, so that the texts and the order of checks are ours.
struct Node {
    const cmdtable::Cmd* cmd = nullptr;
    CLI::App* app = nullptr;
    CLI::Option* verbose = nullptr;
    CLI::Option* help_short = nullptr;
    CLI::Option* help_long = nullptr;
    CLI::Option* version = nullptr;  // the program only
    std::vector<std::pair<const cmdtable::Opt*, CLI::Option*>> options;
    std::vector<std::unique_ptr<Node>> children;

    bool is_help() const { return cmd == &cmdtable::help_command(); }
    bool needs_subcommand() const { return cmd->is_group() || !app->get_parent(); }

    CLI::Option* option(std::string_view long_name) const {
        for (const auto& [o, cli] : options)
            if (o->long_name == long_name) return cli;
        return nullptr;
    }
    Node* child(const CLI::App* sub) const {
        for (const auto& c : children)
            if (c->app == sub) return c.get();
        return nullptr;
    }
};

std::string names(const cmdtable::Opt& o) {
    std::string n = o.short_name ? fmt::format("-{},", o.short_name) : std::string();
    return n + fmt::format("--{}", o.long_name);
}

CLI::Option* add(CLI::App& app, const cmdtable::Opt& o) {
    if (o.value_name.empty()) return app.add_flag(names(o))->disable_flag_override();
    return app.add_option(names(o))
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void build(Node& node, CLI::App& app, const cmdtable::Cmd& cmd) {
    node.cmd = &cmd;
    node.app = &app;
    app.allow_extras();
    node.verbose = add(app, cmdtable::verbose_option());
    node.help_short = app.add_flag("-h");
    node.help_long = app.add_flag("--help");
    if (!app.get_parent()) node.version = app.add_flag("-V,--version")->disable_flag_override();
    for (const cmdtable::Opt& o : cmd.options) node.options.emplace_back(&o, add(app, o));
    if (!node.needs_subcommand()) return;

    app.require_subcommand(0, 1);
    std::vector<const cmdtable::Cmd*> subs;
    for (const cmdtable::Cmd& sub : cmd.subcommands) subs.push_back(&sub);
    subs.push_back(&cmdtable::help_command());
    for (const cmdtable::Cmd* sub : subs) {
        auto child = std::make_unique<Node>();
        build(*child, *app.add_subcommand(std::string(sub->name)), *sub);
        node.children.push_back(std::move(child));
    }
}

// The commands chosen on the command line, from the program down.
std::vector<Node*> chosen_chain(Node& root) {
    std::vector<Node*> chain{&root};
    while (true) {
        const auto subs = chain.back()->app->get_subcommands();
        if (subs.empty()) break;
        Node* next = chain.back()->child(subs.front());
        if (!next) break;
        chain.push_back(next);
    }
    return chain;
}

std::vector<const cmdtable::Cmd*> path_of(std::span<Node* const> chain) {
    std::vector<const cmdtable::Cmd*> path;
    for (const Node* n : chain) path.push_back(n->cmd);
    return path;
}

// Every usage error goes out through help::usage_error, which escapes the words it quotes.
ParseExit usage_error(std::span<Node* const> chain, std::string_view message, std::string_view tip = {},
                      std::span<const std::string> own_lines = {}) {
    const auto path = path_of(chain);
    return ParseExit{2, {}, help::usage_error(path, message, tip, own_lines)};
}

std::string similar(std::string_view kind, const std::optional<std::string>& word) {
    return word ? fmt::format("a similar {} exists: '{}'", kind, *word) : std::string();
}

// The long options a command knows, as typed ("--rounds").
std::vector<std::string> long_options(const Node& node) {
    std::vector<std::string> out;
    for (const auto& [o, cli] : node.options) out.push_back(fmt::format("--{}", o->long_name));
    out.push_back(fmt::format("--{}", cmdtable::verbose_option().long_name));
    out.push_back("--help");
    if (node.version) out.push_back("--version");
    return out;
}

// A word or option that no command took.
std::optional<ParseExit> check_extras(std::span<Node* const> chain) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const Node& node = *chain[i];
        for (const std::string& word : node.app->remaining()) {
            const auto here = chain.first(i + 1);
            const bool dashed = word.size() > 1 && word.front() == '-';
            if (node.is_help() && !dashed) continue;  // the names of the commands to describe
            if (dashed) {
                std::string tip;
                if (word.starts_with("--")) {
                    const auto known = long_options(node);
                    tip = similar("argument", nearest(word.substr(0, word.find('=')), known));
                }
                return usage_error(here, fmt::format("unexpected argument '{}' found", word), tip);
            }
            if (node.needs_subcommand()) {
                std::vector<std::string> subs;
                for (const cmdtable::Cmd& s : node.cmd->subcommands) subs.emplace_back(s.name);
                subs.emplace_back(cmdtable::help_command().name);
                return usage_error(here, fmt::format("unrecognized subcommand '{}'", word),
                                   similar("subcommand", nearest(word, subs)));
            }
            return usage_error(here, fmt::format("unexpected argument '{}' found", word));
        }
    }
    return std::nullopt;
}

// `help [COMMAND]...`: the long help of the named command, relative to the command holding `help`.
ParseExit run_help_subcommand(std::span<Node* const> chain) {
    auto path = path_of(chain.first(chain.size() - 1));
    for (const std::string& word : chain.back()->app->remaining()) {
        const cmdtable::Cmd& current = *path.back();
        const cmdtable::Cmd* next = nullptr;
        if (current.is_group() || path.size() == 1)
            next = word == cmdtable::help_command().name ? &cmdtable::help_command() : current.find_sub(word);
        if (!next) {
            std::vector<std::string> subs;
            for (const cmdtable::Cmd& s : current.subcommands) subs.emplace_back(s.name);
            return usage_error(chain, fmt::format("unrecognized subcommand '{}'", word),
                               similar("subcommand", nearest(word, subs)));
        }
        path.push_back(next);
        if (next == &cmdtable::help_command()) break;
    }
    return ParseExit{0, help::render(path, true), {}};
}

// Options given more often than they may be.
std::optional<ParseExit> check_repeats(std::span<Node* const> chain) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const Node& node = *chain[i];
        std::vector<std::pair<const cmdtable::Opt*, CLI::Option*>> all = node.options;
        all.emplace_back(&cmdtable::verbose_option(), node.verbose);
        for (const auto& [o, cli] : all)
            if (!o->repeatable && cli->count() > 1)
                return usage_error(chain.first(i + 1), fmt::format("the argument '{}' cannot be used multiple times",
                                                                   help::option_label(*o)));
    }
    return std::nullopt;
}

// Text values are UTF-8 or refused, before any command can act on them: a byte that is not would reach an
// interface name, a TLS server name or a log line as it is. File paths take any bytes, as the system does.
std::optional<ParseExit> check_text_values(std::span<Node* const> chain) {
    for (const auto& [o, cli] : chain.back()->options) {
        if (o->path) continue;
        for (const std::string& value : cli->results())
            if (!tavik_base::utf8::valid(value))
                return usage_error(chain, fmt::format("invalid UTF-8 in the value of '{}'", help::option_label(*o)));
    }
    return std::nullopt;
}

// Reads the values of the options of the chosen leaf command; the first problem ends the parse.
class Values {
public:
    Values(std::span<Node* const> chain) : chain_(chain), node_(*chain.back()) {}

    std::optional<ParseExit> error;

    std::optional<std::string> text(std::string_view name) const {
        CLI::Option* o = node_.option(name);
        if (o->count() == 0) return std::nullopt;
        return o->results().front();
    }
    std::string text_or(std::string_view name) const {
        return text(name).value_or(std::string(node_.cmd->find_long(name)->default_value));
    }
    bool flag(std::string_view name) const { return node_.option(name)->count() > 0; }
    std::vector<std::string> list(std::string_view name) const {
        std::vector<std::string> out;
        const bool split = node_.cmd->find_long(name)->split_comma;
        for (const std::string& v : node_.option(name)->results()) {
            if (!split) {
                out.push_back(v);
                continue;
            }
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = v.find(',', start);
                out.push_back(v.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        return out;
    }

    template <typename T>
    T number(std::string_view name, number::Parsed<T> (*parse)(std::string_view)) {
        const std::string raw = text_or(name);
        auto parsed = parse(raw);
        if (auto* v = std::get_if<T>(&parsed)) return *v;
        if (!error)
            error = usage_error(chain_, fmt::format("invalid value '{}' for '{}': {}", raw,
                                                    help::option_label(*node_.cmd->find_long(name)),
                                                    std::get<std::string>(parsed)));
        return T{};
    }

private:
    std::span<Node* const> chain_;
    const Node& node_;
};

Commands read_command(std::span<Node* const> chain, Values& v) {
    const std::string_view top = chain[1]->cmd->name;
    const std::string_view leaf = chain.back()->cmd->name;
    if (top == "probe") return commands::Probe{v.text_or("relay"), v.number("timeout", number::parse_u64)};
    if (top == "bench")
        return commands::Bench{v.number("rounds", number::parse_u32), v.number("size", number::parse_usize)};
    if (top == "keygen") return commands::Keygen{v.text_or("output")};
    if (top == "wg") {
        return commands::Wg{
            .config = v.text_or("config"),
            .backend_url = v.text("backend-url"),
            .front_sni = v.text("front-sni"),
            .backend_resolve = v.list("backend-resolve"),
            .wg_tun_name = v.text_or("wg-tun-name"),
            .wg_creds_timeout_secs = v.number("wg-creds-timeout-secs", number::parse_u64),
            .wg_dns_upstream = v.text_or("wg-dns-upstream"),
            .wg_no_dns_proxy = v.flag("wg-no-dns-proxy"),
        };
    }
    if (top == "killswitch") {
        if (leaf == "enable")
            return commands::Killswitch{KillSwitchCmd{KillSwitchCmd::Enable{killswitch_cmd::EnableArgs{
                v.list("relay-ips"), v.text("tun-interface"), v.list("extra-lan-cidr")}}}};
        if (leaf == "disable") return commands::Killswitch{KillSwitchCmd{KillSwitchCmd::Disable{}}};
        return commands::Killswitch{KillSwitchCmd{KillSwitchCmd::Status{}}};
    }
    if (top == "dns-leak-block") {
        if (leaf == "enable")
            return commands::DnsLeakBlock{DnsLeakBlockCmd{
                DnsLeakBlockCmd::Enable{dns_leak_block_cmd::EnableArgs{v.list("underlay-adapters")}}}};
        return commands::DnsLeakBlock{DnsLeakBlockCmd{DnsLeakBlockCmd::Disable{}}};
    }
    return commands::WgPrewarm{v.text_or("wg-tun-name")};
}

// CLI11 stops on an option whose value is missing (it ends the command line) and on a flag given a value.
ParseExit mismatch_error(std::span<Node* const> chain, std::span<const std::string> args, const std::string& what) {
    const Node& node = *chain.back();
    const auto find = [&](std::string_view name) -> const cmdtable::Opt* {
        while (name.starts_with('-')) name.remove_prefix(1);
        if (name.size() == 1) {
            if (name[0] == cmdtable::verbose_option().short_name) return &cmdtable::verbose_option();
            for (const cmdtable::Opt& o : node.cmd->options)
                if (o.short_name == name[0]) return &o;
            return nullptr;
        }
        if (name == cmdtable::verbose_option().long_name) return &cmdtable::verbose_option();
        return node.cmd->find_long(name);
    };
    if (const auto pos = what.find(" was given a disallowed flag override"); pos != std::string::npos) {
        const std::string name = what.substr(0, pos);
        std::string value;
        for (const std::string& a : args)
            if (a.starts_with("--" + name + "=")) value = a.substr(name.size() + 3);
        const cmdtable::Opt* o = find(name);
        const std::string label = o ? help::option_label(*o) : (name == "version" ? "--version" : "--" + name);
        return usage_error(chain, fmt::format("unexpected value '{}' for '{}' found; no more were expected", value,
                                              label));
    }
    if (const cmdtable::Opt* o = find(what.substr(0, what.find(':')))) {
        return usage_error(chain,
                           fmt::format("a value is required for '{}' but none was supplied", help::option_label(*o)));
    }
    return usage_error(chain, what);
}

// Whether an option name (long without "--", or one letter) takes a value anywhere in the table. No name
// is a flag in one command and takes a value in another, so the answer does not depend on the command.
bool takes_value(std::string_view name) {
    bool found = false;
    const auto walk = [&](const auto& self, const cmdtable::Cmd& cmd) -> void {
        for (const cmdtable::Opt& o : cmd.options) {
            if (o.value_name.empty()) continue;
            if (name.size() == 1 ? o.short_name == name[0] : o.long_name == name) found = true;
        }
        for (const cmdtable::Cmd& sub : cmd.subcommands) self(self, sub);
    };
    walk(walk, cmdtable::program());
    return found;
}

// The "=" forms that CLI11 reads differently from the rest of the command line, rewritten into the
// separate-word form that it reads as meant:
//  - "--name=" gives the option an empty value (CLI11 would take the next word as the value instead, or
//    report a missing value at the end of the line), as `--name ""` does;
//  - "-x=value" (also "-vx=value") gives -x the value "value" (CLI11 would keep the "=").
// Everything after "--" is left alone.
std::vector<std::string> split_equals_forms(std::span<const std::string> args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool rest_is_plain = false;
    for (const std::string& a : args) {
        if (rest_is_plain || a.size() < 2 || a[0] != '-') {
            out.push_back(a);
            continue;
        }
        if (a == "--") {
            rest_is_plain = true;
            out.push_back(a);
            continue;
        }
        if (a[1] == '-') {
            if (a.back() == '=' && a.find('=') == a.size() - 1 && takes_value(std::string_view(a).substr(2, a.size() - 3))) {
                out.push_back(a.substr(0, a.size() - 1));
                out.emplace_back();
                continue;
            }
            out.push_back(a);
            continue;
        }
        // A cluster of one-letter flags, possibly ending in a letter that takes a value.
        std::size_t i = 1;
        while (i < a.size() && !takes_value(std::string_view(a).substr(i, 1)) && a[i] != '=') ++i;
        if (i + 1 < a.size() && a[i + 1] == '=' && takes_value(std::string_view(a).substr(i, 1))) {
            out.push_back(a.substr(0, i + 1));
            out.push_back(a.substr(i + 2));
            continue;
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace

ParseOutcome parse_command_line(std::span<const std::string> raw_args) {
    const std::vector<std::string> normalized = split_equals_forms(raw_args);
    const std::span<const std::string> args(normalized);
    const cmdtable::Cmd& program = cmdtable::program();
    if (args.empty()) {
        const std::vector<const cmdtable::Cmd*> path{&program};
        return ParseExit{2, {}, help::render(path, false)};
    }

    CLI::App app(std::string(program.about), std::string(program.name));
    app.set_help_flag();
    Node root;
    build(root, app, program);

    try {
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ArgumentMismatch& e) {
        const auto chain = chosen_chain(root);
        // A word the parser had not reached yet cannot be blamed, but one it passed over can.
        if (auto extra = check_extras(chain)) return *extra;
        return mismatch_error(chain, args, e.what());
    } catch (const CLI::ParseError& e) {
        const auto chain = chosen_chain(root);
        return usage_error(chain, e.what());
    }

    const auto chain = chosen_chain(root);
    if (auto extra = check_extras(chain)) return *extra;
    if (root.version->count() > 0) return ParseExit{0, fmt::format("{} {}\n", cmdtable::kProgram, cmdtable::kVersion), {}};
    bool help_long = false, help_short = false;
    for (const Node* n : chain) {
        help_long = help_long || n->help_long->count() > 0;
        help_short = help_short || n->help_short->count() > 0;
    }
    if (help_long || help_short) return ParseExit{0, help::render(path_of(chain), help_long), {}};
    if (chain.back()->is_help()) return run_help_subcommand(chain);
    if (auto repeated = check_repeats(chain)) return *repeated;

    const Node& leaf = *chain.back();
    if (leaf.needs_subcommand()) {
        // A command group followed by nothing at all shows its help; anything else is a usage error.
        const bool bare = leaf.app->get_parent() && leaf.verbose->count() == 0 && leaf.app->remaining().empty();
        if (bare) return ParseExit{2, {}, help::render(path_of(chain), false)};
        std::vector<std::string_view> names, subs;
        for (const cmdtable::Cmd* c : path_of(chain)) names.push_back(c->name);
        for (const cmdtable::Cmd& s : leaf.cmd->subcommands) subs.push_back(s.name);
        subs.push_back(cmdtable::help_command().name);
        const std::string listing = fmt::format("  [subcommands: {}]", fmt::join(subs, ", "));
        return usage_error(chain,
                           fmt::format("'{}' requires a subcommand but one was not provided", fmt::join(names, " ")),
                           {}, {&listing, 1});
    }

    if (auto not_text = check_text_values(chain)) return *not_text;
    Values values(chain);
    Cli cli;
    cli.command = read_command(chain, values);
    if (values.error) return *values.error;

    std::vector<std::string> missing;
    for (const auto& [o, opt] : leaf.options)
        if (o->required && opt->count() == 0) missing.push_back("  " + help::option_label(*o));
    if (!missing.empty()) return usage_error(chain, "the following required arguments were not provided:", {}, missing);

    for (const Node* n : chain) cli.verbose = cli.verbose || n->verbose->count() > 0;
    return cli;
}

}  // namespace tavik_cli
