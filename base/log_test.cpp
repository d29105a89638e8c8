/*
 * Checks the logging module from the text of one line up to several threads writing through shared
 * sinks. The line tests build an event at a constant time and compare the result with exact
 * strings, or with a layout check where only the shape matters. The filter tests turn directive
 * strings into a filter and ask what it shows, and the escape tests feed hostile bytes through the
 * value and text forms. The facade and concurrency tests log through the free functions and
 * macros, which reach sinks that are shared state. A test that installs a sink therefore takes it
 * out again before it ends, while a capture listens only as long as its object lives.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tavik_base::log {
namespace {

using namespace std::chrono_literals;

// A temporary file that the test writes log lines into.
class TempFile {
public:
    // mkstemp() replaces the X's in the array it is given, so the name has to be a writable array,
    // and the path can be copied only after the call.
    TempFile() {
        char name[] = "/tmp/tavik_log_test_XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Lends the descriptor without giving it up: the destructor closes it, so a sink built on it
    // must not write after this object is gone.
    int fd() const { return fd_; }
    // Reads through a second, independent open of the path, so the file offset of the descriptor
    // the sink writes to is not moved. Each call starts from the beginning and sees what has been
    // written so far.
    std::string contents() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // getline() drops the line breaks, and a break at the very end adds no empty entry, so a file
    // of three complete lines gives exactly three strings.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(contents());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    int fd_;
    std::string path_;
};

// A constant time lets the tests compare whole lines. The 12345 microseconds have fewer than six
// digits on purpose of the check: they must come out as ".012345", with the leading zero kept.
std::chrono::system_clock::time_point fixed_time() {
    // 2026-12-16T23:37:40.012345Z
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797464260) + 12345us);
}

template <typename... F>
std::string line_of(Level level, std::string_view target, std::string_view message, bool colours,
                    const F&... fields) {
    // Renders the fields in argument order, which the braces guarantee, into a vector that stays
    // alive through the format_line() call below. With no fields the vector is empty.
    const std::vector<FieldValue> rendered = {fields.render()...};
    return format_line(Event{level, target, message, rendered}, fixed_time(), colours);
}

// Whether a line (without its line break) has the layout
// "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL target: message..." with no escape sequence.
bool has_line_layout(std::string_view line) {
    // In this pattern 'd' stands for one digit and each other character for itself. It is 28
    // characters long: 27 for the time and one for the space after it.
    constexpr std::string_view time_shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // The extra 6 are the five level columns and their space. Checking for 34 characters first
    // keeps the indexing and the remove_prefix() calls below within the line.
    if (line.size() < time_shape.size() + 6) return false;
    for (std::size_t i = 0; i < time_shape.size(); ++i) {
        const char c = line[i];
        if (time_shape[i] == 'd' ? (c < '0' || c > '9') : c != time_shape[i]) return false;
    }
    line.remove_prefix(time_shape.size());
    const std::string_view level = line.substr(0, 6);
    // Levels shorter than five letters carry their padding in front, so " INFO " passes while
    // "INFO  " does not.
    if (level != "ERROR " && level != " WARN " && level != " INFO " && level != "DEBUG " && level != "TRACE ")
        return false;
    line.remove_prefix(6);
    // The target ends at the first colon followed by a space. The "::" inside a target such as
    // tavik_client::connection has no space after it and so does not end it early.
    const std::size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return false;
    // The cast is needed because isalnum() is undefined for negative char values, which bytes
    // above 0x7f can be.
    for (char c : line.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
    // Looks at everything left after the level, so a stray escape or line break in the message or
    // a field fails the check too. Callers have to strip the final line break first.
    return line.find('\x1b') == std::string_view::npos && line.find('\n') == std::string_view::npos;
}

TEST(LogLine, ExactLayout) {
    // A quote and a line break in one value show the difference between the two field kinds:
    // debug_field() quotes and escapes it, while the "host" value given to field() keeps its space
    // with no quotes around it.
    const std::string relay = "r\"1\n";
    const std::optional<int> none;
    EXPECT_EQ(line_of(Level::Info, "tavik_client::connection", "path up", false, field("path", 3),
                      debug_field("relay", relay), field("host", "a b"), debug_field("retry", none)),
              "2026-12-16T23:37:40.012345Z  INFO tavik_client::connection: path up path=3 "
              "relay=\"r\\\"1\\n\" host=a b retry=None\n");
    EXPECT_EQ(line_of(Level::Warn, "tavik_cli", "no fields", false),
              "2026-12-16T23:37:40.012345Z  WARN tavik_cli: no fields\n");
}

TEST(LogLine, LevelRightAlignedInFiveColumns) {
    const std::pair<Level, std::string_view> cases[] = {{Level::Error, "ERROR"},
                                                        {Level::Warn, " WARN"},
                                                        {Level::Info, " INFO"},
                                                        {Level::Debug, "DEBUG"},
                                                        {Level::Trace, "TRACE"}};
    for (auto [level, text] : cases) {
        const std::string line = line_of(level, "t", "m", false);
        // The level starts at column 28, after the 27 characters of time and a space. Taking six
        // characters also checks the space that follows, so a level that is too wide or too narrow
        // fails.
        EXPECT_EQ(line.substr(28, 6), std::string(text) + " ") << line;
        EXPECT_TRUE(has_line_layout(std::string_view(line).substr(0, line.size() - 1))) << line;
    }
}

TEST(LogLine, ColoursStyleTimeLevelTargetAndFieldNames) {
    const std::string line = line_of(Level::Error, "tavik_cli", "boom", true, field("code", 7));
    EXPECT_EQ(line,
              "\x1b[2m2026-12-16T23:37:40.012345Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtavik_cli:\x1b[0m boom "
              "\x1b[3mcode\x1b[0m=7\n");
    // The coloured line starts with an escape character where the layout wants the first digit of
    // the year, so this also shows that the layout check rejects coloured output.
    EXPECT_FALSE(has_line_layout(line.substr(0, line.size() - 1)));
}

TEST(LogLine, TimeIsUtcWithMicroseconds) {
    // One microsecond short of a full second: the fraction must print as .999999 and not round up
    // to the next second. The epoch itself shows a local time offset at once, as a changed hour or
    // date.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(0) + 999999us);
    EXPECT_EQ(format_line(Event{Level::Info, "t", "m", {}}, t, false).substr(0, 27), "1970-01-01T00:00:00.999999Z");
}

TEST(LogSink, FileGetsPlainLinesAndTerminalGetsColours) {
    TempFile file;
    // The null variable and false verbose flag give the default filter, which lets Info through.
    // The choice of colours is left to for_fd(), which gets only a plain file here.
    auto plain = FdSink::for_fd(file.fd(), program_filter(nullptr, false, nullptr));
    EXPECT_FALSE(plain->colours());
    plain->write(Event{Level::Info, "tavik_cli", "hello", {}});
    const std::string text = file.contents();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    ASSERT_EQ(file.lines().size(), 1u);
    EXPECT_TRUE(has_line_layout(file.lines()[0])) << text;

    int master = -1, slave = -1;
    // A pseudo-terminal gives the sink a descriptor that really is a terminal. What is written to
    // the slave side can be read back from the master side.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto coloured = FdSink::for_fd(slave, program_filter(nullptr, false, nullptr));
    EXPECT_TRUE(coloured->colours());
    coloured->write(Event{Level::Info, "tavik_cli", "hello", {}});
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // Only a fragment is compared, since a terminal may change the line break on its way through.
    // The padding space of " INFO" sits inside the green part.
    EXPECT_NE(std::string_view(buf, static_cast<std::size_t>(n)).find("\x1b[32m INFO"), std::string_view::npos);
    ::close(slave);
    ::close(master);
}

TEST(LogFilter, ProgramFilterCases) {
    // One row per question to a filter: `env` is the variable's text, with null for unset, and
    // `shown` is the answer wanted for that target and level. For example, "tavik_client=debug"
    // covers tavik_client::connection but not tavik_clientx, because a sub-module starts at "::"
    // and not at any shared prefix.
    struct Case {
        const char* env;
        bool verbose;
        std::string_view target;
        Level level;
        bool shown;
    } cases[] = {
        // A bare level in the variable is replaced by the default directive.
        {"warn", false, "tavik_client", Level::Info, true},
        {"warn", false, "tavik_client", Level::Debug, false},
        {"trace", true, "tavik_core", Level::Debug, true},
        {"trace", true, "tavik_core", Level::Trace, false},
        {"off", false, "tavik_core", Level::Info, true},
        // Per-target directives keep precedence for their targets and sub-modules.
        {"tavik_client=debug", false, "tavik_client", Level::Debug, true},
        {"tavik_client=debug", false, "tavik_client::connection", Level::Debug, true},
        {"tavik_client=debug", false, "tavik_client::connection", Level::Trace, false},
        {"tavik_client=debug", false, "tavik_clientx", Level::Debug, false},
        {"tavik_client=debug", false, "tavik_core", Level::Debug, false},
        {"tavik_client=debug", false, "tavik_core", Level::Info, true},
        {"tavik_client=warn", false, "tavik_client", Level::Info, false},
        {"tavik_client=warn", true, "tavik_client", Level::Debug, false},
        {"tavik_client=off", false, "tavik_client", Level::Error, false},
        {"tavik_client=debug,tavik_client::connection=error", false, "tavik_client::connection", Level::Warn,
         false},
        {"tavik_client=debug,tavik_client::connection=error", false, "tavik_client::path", Level::Debug, true},
        // A target alone enables everything for it; levels are case-insensitive; blanks are ignored.
        {"tavik_client", false, "tavik_client", Level::Trace, true},
        {" tavik_client = DEBUG , ", false, "tavik_client", Level::Debug, true},
        // A later directive for the same target replaces an earlier one.
        {"tavik_client=trace,tavik_client=error", false, "tavik_client", Level::Warn, false},
        // -v with the variable unset shows every target's debug lines.
        {nullptr, true, "tavik_core::crypto", Level::Debug, true},
        {nullptr, true, "tavik_core::crypto", Level::Trace, false},
        {nullptr, false, "tavik_core::crypto", Level::Debug, false},
        {"", false, "tavik_core::crypto", Level::Info, true},
    };
    // Each row builds its filter afresh, so no directive carries over from one row to the next.
    // Where two directives cover a target, the more specific one decides: with tavik_client at
    // debug and tavik_client::connection at error, a Warn from the connection is hidden while a
    // Debug from tavik_client::path is shown.
    for (const Case& c : cases) {
        std::vector<std::string> notices;
        const Filter f = program_filter(c.env, c.verbose, &notices);
        EXPECT_EQ(f.enabled(c.level, c.target), c.shown)
            << (c.env ? c.env : "(unset)") << " verbose=" << c.verbose << " " << c.target << " "
            << level_name(c.level);
        // The streamed text is evaluated only when the check fails, that is when there is at least
        // one notice, so front() is not called on an empty vector.
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

TEST(LogFilter, BadDirectivesAreSkippedWithANotice) {
    std::vector<std::string> notices;
    const Filter f = program_filter("tavik_client=loud,=debug,tavik_core=debug,bad target", false, &notices);
    // Stops the test on a wrong count, because the checks below index the vector. Of the four
    // directives only tavik_core=debug is valid, and the notices keep the order of the other
    // three.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0],
              "TAVIK_LOG: ignoring directive \"tavik_client=loud\": invalid level \"loud\" (expected off, error, "
              "warn, info, debug or trace)");
    EXPECT_EQ(notices[1], "TAVIK_LOG: ignoring directive \"=debug\": missing target before \"=\"");
    EXPECT_EQ(notices[2], "TAVIK_LOG: ignoring directive \"bad target\": invalid target \"bad target\"");
    // The good directive between them still applies, and the bad ones left no trace.
    EXPECT_TRUE(f.enabled(Level::Debug, "tavik_core"));
    // Since its own directive was dropped, tavik_client falls back to the default, which hides
    // Debug.
    EXPECT_FALSE(f.enabled(Level::Debug, "tavik_client"));
    // The two are the default directive and tavik_core=debug.
    EXPECT_EQ(f.directives().size(), 2u);
}

TEST(LogFields, DisplayAndDebugForms) {
    // Both helpers compare only the rendered value, so the field name "f" plays no part in the
    // results.
    const auto display = [](const auto& v) { return field("f", v).render().value; };
    const auto dbg = [](const auto& v) { return debug_field("f", v).render().value; };
    EXPECT_EQ(display(std::string("a \"b\"")), "a \"b\"");
    EXPECT_EQ(display("lit"), "lit");
    EXPECT_EQ(display(-42), "-42");
    // The largest 64-bit unsigned value, which would come out negative if it passed through a
    // signed type on the way.
    EXPECT_EQ(display(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(display(true), "true");
    // The display form of an error shows only its outermost context, so "inner" does not appear.
    EXPECT_EQ(display(Error("inner").context("outer")), "outer");
    EXPECT_EQ(dbg(std::string_view("tab\there")), "\"tab\\there\"");
    EXPECT_EQ(dbg(std::string("q\"\\\r\n")), "\"q\\\"\\\\\\r\\n\"");
    // The length is given because a string built from the literal alone would stop at the zero
    // byte. The 5 counts n, u, l, the zero and x.
    EXPECT_EQ(dbg(std::string("nul\0x", 5)), "\"nul\\0x\"");
    EXPECT_EQ(dbg(std::string("\x01\x1b\x7f")), "\"\\u{1}\\u{1b}\\u{7f}\"");
    EXPECT_EQ(dbg(std::string("caf\xc3\xa9 \xe2\x82\xac")), "\"caf\xc3\xa9 \xe2\x82\xac\"");
    // Neither byte can be text: 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence
    // that the string ends without completing. Each becomes an escape of its own.
    EXPECT_EQ(dbg(std::string("bad\xff\xc3")), "\"bad\\xff\\xc3\"");
    EXPECT_EQ(dbg(std::string("\xed\xa0\x80")), "\"\\xed\\xa0\\x80\"");  // a UTF-16 surrogate is not UTF-8
    // An optional wraps the debug form of what it holds, so a string keeps its quotes inside
    // Some(...) while a number has none.
    EXPECT_EQ(dbg(std::optional<std::string>("sni")), "Some(\"sni\")");
    EXPECT_EQ(dbg(std::optional<std::string>()), "None");
    EXPECT_EQ(dbg(std::optional<int>(5)), "Some(5)");
    EXPECT_EQ(dbg(30s), "30s");
    EXPECT_EQ(dbg(250ms), "250ms");
    EXPECT_EQ(dbg(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(dbg(std::vector<int>{}), "[]");
    EXPECT_EQ(dbg(7u), "7");
}

// Text from outside (a relay, the management API, a configuration file, the command line) through each of
// the ways it reaches a line: nothing may end the line early or drive a terminal, valid UTF-8 text stays.
TEST(LogEscapes, LineAndQuotedForms) {
    struct Case {
        std::string_view in, line, quoted;
    } cases[] = {
        {"plain text: 1/2 = 0.5", "plain text: 1/2 = 0.5", "\"plain text: 1/2 = 0.5\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\""},
        {"\x1b[2J", "\\x1b[2J", "\"\\u{1b}[2J\""},
        {std::string_view("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f", "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
        {"back\\slash \\n", "back\\\\slash \\\\n", "\"back\\\\slash \\\\n\""},
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        // The C1 controls (NEL, CSI) are escaped; the next code point, a no-break space, is text.
        {"\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\\u{85}\\u{9b}\\u{9f}\xc2\xa0", "\"\\u{85}\\u{9b}\\u{9f}\xc2\xa0\""},
        // Bytes that are not UTF-8, one escape each; a valid sequence right after one stays.
        {"\xff\x9b[2J", "\\xff\\x9b[2J", "\"\\xff\\x9b[2J\""},
        {"\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9", "\"\\xe2\\x82\xc3\xa9\""},
        {"\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80", "\\xed\\xa0\\x80 \\xc0\\xaf \\xf4\\x90\\x80\\x80",
         "\"\\xed\\xa0\\x80 \\xc0\\xaf \\xf4\\x90\\x80\\x80\""},
        {"", "", "\"\""},
    };
    for (const Case& c : cases) {
        // The text already in the strings must survive, which shows that both functions append and
        // do not overwrite. It also gives the empty input something to be compared against.
        std::string line = "prefix|", quoted = "prefix|";
        append_escaped(line, c.in);
        append_quoted(quoted, c.in);
        EXPECT_EQ(line, "prefix|" + std::string(c.line)) << c.in;
        EXPECT_EQ(quoted, "prefix|" + std::string(c.quoted)) << c.in;
    }
}

// Something whose {fmt} form holds control characters, as a value type's formatter might produce.
struct Shown {
    std::string text;
};

}  // namespace
}  // namespace tavik_base::log

// A specialisation of a {fmt} template cannot be written inside tavik_base::log, so the namespaces
// are closed above and opened again below. Inheriting from the string_view formatter supplies the
// parsing of format specs.
template <>
struct fmt::formatter<tavik_base::log::Shown> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavik_base::log::Shown& s, Ctx& ctx) const {
        // The call names the base class because the format() declared here hides the inherited
        // one.
        return fmt::formatter<std::string_view>::format(s.text, ctx);
    }
};

namespace tavik_base::log {
namespace {

TEST(LogLine, AnEventIsOneLineWhateverItsTextHolds) {
    // Carries a line break followed by text with the full layout of a genuine line, then a
    // clear-screen sequence. If any route left the break as it is, a reader would see a second,
    // believable log line.
    const std::string forged = "oops\n2026-12-16T23:37:41.000000Z  INFO tavik_cli: FORGED LINE\x1b[2J";
    const std::optional<Error> cause = Error(forged);
    const std::optional<std::string> sni = std::string("a\xff\nFAKE");
    // Sends the hostile text by each route at once: the message, a string, an error, a type with
    // its own formatter, quoted and unquoted optionals, and a single character.
    const std::string line =
        line_of(Level::Warn, "tavik_cli", "issue-token returned 500: " + forged, false, field("body", forged),
                field("err", Error(forged)), field("shown", Shown{"x\ry\xc2\x9b"}), debug_field("sni", sni),
                debug_field("cause", cause), field("char", '\n'), field("n", 7));
    const std::string escaped = "oops\\n2026-12-16T23:37:41.000000Z  INFO tavik_cli: FORGED LINE\\x1b[2J";
    // The string in the optional gets the quoted form, but the error in the optional gets the bare
    // escaped form, with no quotes inside Some(...).
    EXPECT_EQ(line, "2026-12-16T23:37:40.012345Z  WARN tavik_cli: issue-token returned 500: " + escaped + " body=" +
                        escaped + " err=" + escaped + " shown=x\\ry\\u{9b} sni=Some(\"a\\xff\\nFAKE\") cause=Some(" +
                        escaped + ") char=\\n n=7\n");
    // The last character is cut off because the layout check refuses line breaks; any other break
    // left in the line would still fail it.
    EXPECT_TRUE(has_line_layout(std::string_view(line).substr(0, line.size() - 1))) << line;
}

// Counts how often it is formatted.
struct Expensive {
    // Static because the formatter gets only a const object, and possibly a copy of the one the
    // test made. The count runs on across calls, so a test has to reset it before it measures.
    static inline int formatted = 0;
};

}  // namespace
}  // namespace tavik_base::log

template <>
struct fmt::formatter<tavik_base::log::Expensive> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavik_base::log::Expensive&, Ctx& ctx) const {
        ++tavik_base::log::Expensive::formatted;
        return fmt::formatter<std::string_view>::format("x", ctx);
    }
};

namespace tavik_base::log {
namespace {

TEST(LogFacade, NothingIsFormattedOrEvaluatedWhenTheLevelIsOff) {
    // The capture accepts Info and above and is the listener here, so Debug has nowhere to go and
    // the calls below should cost nothing beyond their arguments.
    CaptureSink capture(LevelFilter::Info);
    Expensive::formatted = 0;
    int evaluated = 0;
    const auto costly = [&] {
        ++evaluated;
        return std::string("v");
    };
    // A plain function call still evaluates its arguments, so this one can only show that the
    // field is not formatted. The macro on the next line must go further and not call costly() at
    // all.
    debug("tavik_multipath::reorder", "skipped", field("e", Expensive{}));
    TAVIK_LOG_DEBUG("tavik_multipath::reorder", "skipped", field("v", costly()));
    EXPECT_EQ(Expensive::formatted, 0);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records().empty());

    info("tavik_multipath::reorder", "kept", field("e", Expensive{}));
    TAVIK_LOG_INFO("tavik_multipath::reorder", "kept", field("v", costly()));
    // Exactly one each, which also rules out work being done twice: the function call formatted
    // Expensive once, and the macro evaluated its argument once.
    EXPECT_EQ(Expensive::formatted, 1);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.find("kept").size(), 2u);
}

TEST(LogFacade, CaptureRecordsStructuredEventsWhileAlive) {
    {
        // The inner scope ends the capture's life before the last check of the test. Built without
        // a level, it takes everything down to Trace.
        CaptureSink capture;
        const std::optional<std::string> sni;
        warn("tavik_client::connection", "path dead", field("path", 2), debug_field("sni", sni),
             field("reason", "eof"));
        TAVIK_LOG_TRACE("tavik_core", "fine");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, Level::Warn);
        EXPECT_EQ(records[0].target, "tavik_client::connection");
        EXPECT_EQ(records[0].message, "path dead");
        // Fields are kept as name and rendered value, in the order they were passed, so the number
        // 2 is stored as "2" and the empty optional as "None".
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"path", "2"}, {"sni", "None"}, {"reason", "eof"}};
        EXPECT_EQ(records[0].fields, fields);
        EXPECT_EQ(records[0].field("reason"), "eof");
        EXPECT_EQ(records[0].field("absent"), std::nullopt);
        EXPECT_EQ(capture.find("fine", "tavik_core").size(), 1u);
        EXPECT_TRUE(capture.find("fine", "tavik_client").empty());
        capture.clear();
        EXPECT_TRUE(capture.records().empty());
    }
    // With the capture gone, nothing is listening any more.
    EXPECT_FALSE(enabled(Level::Error, "tavik_core"));
}

TEST(LogFacade, EverySinkAppliesItsOwnFilter) {
    TempFile file;
    // This sink shows tavik_client from Debug and other targets from the default, Info. Colours
    // are off, since the checks below look for level, target and message with no escape sequences
    // between them.
    install(std::make_unique<FdSink>(file.fd(), program_filter("tavik_client=debug", false, nullptr), false));
    CaptureSink capture(LevelFilter::Warn);
    info("tavik_core", "core info");
    debug("tavik_client::connection", "client debug");
    debug("tavik_core", "core debug");
    error("tavik_core", "core error");
    // Takes the file sink out before the test ends, so that nothing logs to the descriptor once
    // the temporary file has closed it.
    install(nullptr);

    const auto lines = file.lines();
    // Of the four events only "core debug" is dropped by the file's filter. The capture, which
    // starts at Warn, keeps just the error, so neither sink's filter limits the other.
    ASSERT_EQ(lines.size(), 3u) << file.contents();
    EXPECT_NE(lines[0].find(" INFO tavik_core: core info"), std::string::npos);
    EXPECT_NE(lines[1].find("DEBUG tavik_client::connection: client debug"), std::string::npos);
    EXPECT_NE(lines[2].find("ERROR tavik_core: core error"), std::string::npos);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "core error");
}

// Lines of many threads must come out whole: each is written with one write(2).
TEST(LogConcurrency, LinesOfManyThreadsNeverMix) {
    TempFile file;
    install(std::make_unique<FdSink>(file.fd(), program_filter(nullptr, false, nullptr), false));
    CaptureSink capture;
    constexpr int kThreads = 8, kLines = 400;
    const std::string padding(300, 'p');
    {
        // The threads are joined when this vector is destroyed at the end of the block. That has
        // to come before the sink is removed and the file is read, or lines could still be on
        // their way.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    info("tavik_client::connection", "tick", field("thread", t), field("seq", i),
                         field("pad", padding));
            });
    }
    install(nullptr);

    const auto lines = file.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The padding is the last field, so a line that ends with all 300 characters of it was neither
    // cut short nor broken into by another thread.
    const std::string tail = " pad=" + padding;
    std::set<std::pair<int, int>> seen;
    for (const std::string& l : lines) {
        ASSERT_TRUE(has_line_layout(l)) << l;
        ASSERT_TRUE(l.ends_with(tail)) << l;
        int thread = -1, seq = -1;
        // Skips the 27 characters of time, which the layout check above has shown to be there. The
        // blank that opens the pattern matches any run of spaces, so it takes both the separator
        // and the padding before INFO. A result of 2 means both numbers were read.
        ASSERT_EQ(std::sscanf(l.c_str() + 27, " INFO tavik_client::connection: tick thread=%d seq=%d", &thread, &seq), 2)
            << l;
        seen.emplace(thread, seq);
    }
    // The set drops duplicates, so 8 * 400 = 3200 distinct pairs among 3200 lines means that each
    // event was written exactly once.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tavik_base::log
