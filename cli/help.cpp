/*
 * Builds help screens and usage errors as strings from the command table; nothing here prints. A
 * path selects the text: its last entry is the command described, a length of one means the
 * program itself, and its names form the usage line. The last entry is read without a check, so a
 * path must not be empty. Listings are collected as rows first, because append_rows needs the
 * widest left column before append_wrapped can break the texts beside it. Help and usage errors
 * share usage(), so both show the same usage line.
 */
#include "cli/help.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tavik_cli::help {

namespace {

constexpr std::size_t kWidth = 100;    // help lines are wrapped to this many columns
constexpr std::string_view kNextLineIndent = "          ";
constexpr std::size_t kMaxLeftColumn = 40;  // wider option names put their help on the next line

// One row of an option or command listing.
struct Row {
    std::string left;
    std::string text;
};

// Columns a UTF-8 text takes: one per character (continuation bytes take none).
std::size_t columns(std::string_view s) {
    // Continuation bytes have 10 as their top two bits, so "é" (0xc3 0xa9) counts once.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// Appends `text` wrapped at word boundaries to kWidth columns; the first line continues a line that is
// already `start` columns long, later lines begin with `indent` blanks. Line breaks in `text` are kept;
// an empty line (between paragraphs) carries no indentation.
void append_wrapped(std::string& out, std::string_view text, std::size_t start, std::size_t indent) {
    std::size_t column = start;
    for (bool first = true;; first = false) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!first) {
            out.push_back('\n');
            column = 0;
            if (!line.empty()) {
                out.append(indent, ' ');
                column = indent;
            }
        }
        bool line_start = true;
        while (!line.empty()) {
            const std::size_t sp = line.find(' ');
            const std::string_view word = line.substr(0, sp);
            line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
            // Blanks in a row, or at the start of a line, give empty words; skipping them leaves
            // one blank between words and none in front.
            if (word.empty()) continue;
            // The 1 is the blank before the word: at column 95 a four-letter word ends at 100 and
            // stays, a five-letter one moves down. The first word of a line is exempt, so a word
            // wider than the line overflows instead of leaving an empty line before it.
            if (!line_start && column + 1 + columns(word) > kWidth) {
                out.push_back('\n');
                out.append(indent, ' ');
                column = indent;
                line_start = true;
            }
            if (!line_start) {
                out.push_back(' ');
                ++column;
            }
            out.append(word);
            column += columns(word);
            line_start = false;
        }
        if (nl == std::string_view::npos) break;
        text = text.substr(nl + 1);
    }
}

std::string option_left(const cmdtable::Opt& o) {
    // Four blanks take the place of "-x, ", so the long names line up whether or not there is a
    // short one.
    std::string s = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
    s += fmt::format("--{}", o.long_name);
    if (!o.value_name.empty()) s += fmt::format(" <{}>", o.value_name);
    return s;
}

bool has_long_help(const cmdtable::Cmd& c) { return !c.long_about.empty(); }

// Every option of a command as its help lists it, the built-in ones included.
std::vector<Row> option_rows(Path path, bool long_form) {
    const cmdtable::Cmd& cmd = *path.back();
    const bool root = path.size() == 1;
    std::vector<Row> rows;
    for (const cmdtable::Opt& o : cmd.options) {
        std::string text(o.help);
        // The default follows the help text on the same line in the short form and is a paragraph
        // of its own in the long form; append_wrapped keeps the two line breaks.
        if (!o.default_value.empty())
            text += fmt::format("{}[default: {}]", long_form ? "\n\n" : " ", o.default_value);
        rows.push_back({option_left(o), std::move(text)});
    }
    // The built-in options are not in cmd.options, so their rows are added by hand.
    rows.push_back({option_left(cmdtable::verbose_option()), std::string(cmdtable::verbose_option().help)});
    std::string help_text = "Print help";
    // The hint names the other form, and appears only where a long text exists to make the two
    // differ.
    if (has_long_help(cmd)) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    rows.push_back({"-h, --help", help_text});
    if (root) rows.push_back({"-V, --version", "Print version"});
    return rows;
}

void append_rows(std::string& out, const std::vector<Row>& rows, bool next_line) {
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.left.size());
    // One left column wider than the maximum moves the texts of the whole listing to the next
    // line, not just its own.
    next_line = next_line || width > kMaxLeftColumn;
    bool first = true;
    for (const Row& r : rows) {
        if (next_line) {
            if (!first) out.push_back('\n');
            out += fmt::format("  {}\n{}", r.left, kNextLineIndent);
            append_wrapped(out, r.text, kNextLineIndent.size(), kNextLineIndent.size());
        } else {
            out += fmt::format("  {:<{}}  ", r.left, width);
            // Two blanks before and two after the left column make 4: with a width of 20, the text
            // and its wrapped lines begin after 24 columns.
            append_wrapped(out, r.text, width + 4, width + 4);
        }
        out.push_back('\n');
        first = false;
    }
}

std::string command_name(Path path) {
    std::string name;
    for (const cmdtable::Cmd* c : path) {
        if (!name.empty()) name.push_back(' ');
        name.append(c->name);
    }
    return name;
}

}  // namespace

std::string option_label(const cmdtable::Opt& opt) {
    if (opt.value_name.empty()) return fmt::format("--{}", opt.long_name);
    return fmt::format("--{} <{}>", opt.long_name, opt.value_name);
}

std::string usage(Path path) {
    const cmdtable::Cmd& cmd = *path.back();
    // The help command is recognised by its address, not its name, so help_command() has to return
    // the same object on each call.
    if (&cmd == &cmdtable::help_command()) return fmt::format("Usage: {} [COMMAND]...", command_name(path));
    std::string line = fmt::format("Usage: {} [OPTIONS]", command_name(path));
    // Required options are spelled out in the usage line; the others are covered by [OPTIONS].
    for (const cmdtable::Opt& o : cmd.options)
        if (o.required) line += " " + option_label(o);
    if (cmd.is_group() || path.size() == 1) line += " <COMMAND>";
    return line;
}

std::string render(Path path, bool long_form) {
    const cmdtable::Cmd& cmd = *path.back();
    // From here on long_form also means that a long text exists, so --help on a command without
    // one gets the compact layout of -h.
    long_form = long_form && has_long_help(cmd);
    std::string out;
    append_wrapped(out, long_form ? cmd.long_about : cmd.about, 0, 0);
    out += "\n\n" + usage(path) + "\n\n";

    if (&cmd == &cmdtable::help_command()) {
        out += "Arguments:\n";
        append_rows(out, {{"[COMMAND]...", "Print help for the subcommand(s)"}}, false);
        return out;
    }
    if (cmd.is_group() || path.size() == 1) {
        std::vector<Row> rows;
        for (const cmdtable::Cmd& sub : cmd.subcommands) rows.push_back({std::string(sub.name), std::string(sub.about)});
        // Like the built-in options, the help command is not among the subcommands of the table
        // and is listed last.
        rows.push_back({std::string(cmdtable::help_command().name), std::string(cmdtable::help_command().about)});
        out += "Commands:\n";
        append_rows(out, rows, false);
        out += "\n";
    }
    out += "Options:\n";
    append_rows(out, option_rows(path, long_form), long_form);
    return out;
}

std::string usage_error(Path path, std::string_view message, std::string_view tip,
                        std::span<const std::string> own_lines) {
    std::string out = "error: ";
    tavik_base::log::append_escaped(out, message);
    out += '\n';
    for (const std::string& line : own_lines) out += line + '\n';
    out += '\n';
    // An empty tip drops its whole paragraph, leaving one blank line before the usage line.
    if (!tip.empty()) {
        out += "  tip: ";
        tavik_base::log::append_escaped(out, tip);
        out += "\n\n";
    }
    out += usage(path) + "\n\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace tavik_cli::help
