/*
 * Routes log events to a process-wide set of sinks, picks the receivers by level and target, and
 * renders events as text lines. A call first compares its level with an atomic maximum, then asks
 * the sinks under a shared lock; dispatch asks each sink again before writing. Installing, adding
 * or removing a sink takes the same lock exclusively and recomputes the maximum. A sink's write
 * must therefore not log or change the set of sinks, as the lock is not recursive. One scanner and
 * one escaper serve both plain and quoted text.
 */
#include "base/log.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

namespace tavik_base::log {

namespace detail {
// Zero is below every Level, so calls stop at the first check until a sink is there. Constant
// initialization makes that true even for logging from other static initializers.
constinit std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace {

// The installed sinks. Writers hold the lock shared, so a sink is never removed while it is writing.
struct Registry {
    std::shared_mutex mu;
    std::unique_ptr<Sink> main;
    // Not owned: a caller must remove its sink before destroying it, as CaptureSink's destructor
    // does.
    std::vector<Sink*> extra;

    // Called with `mu` held exclusively.
    void update_max_level() {
        // A sink's max_level is read only here, so a sink that changed it later would go unnoticed
        // until the next install, add or remove. Without sinks the result is 0, which is Off.
        std::uint8_t max = 0;
        if (main) max = static_cast<std::uint8_t>(main->max_level());
        for (Sink* s : extra) max = std::max(max, static_cast<std::uint8_t>(s->max_level()));
        // Relaxed order is enough because this is only a first check; the sinks themselves are
        // read under the lock. A call running at the same moment may still see the old value.
        detail::g_max_level.store(max, std::memory_order_relaxed);
    }

    // The caller must hold `mu`, shared or exclusive, for the whole walk.
    template <typename F>
    void for_each(F&& f) {
        if (main) f(*main);
        for (Sink* s : extra) f(*s);
    }
};

Registry& registry() {
    // Built on first use, so a sink can be added from a static initializer in another source file.
    static Registry r;
    return r;
}

// Indexed by the number of a Level or LevelFilter, so the order must follow those enums. The names
// must stay upper case, because parse_level_filter converts only its input.
constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// The two ways text is made safe for a line: as it stands (message and display values) or quoted (the
// debug form). One scan serves both; only the escapes they write differ.
enum class Form : std::uint8_t { Line, Quoted };

// Bytes written as they are, when they start no multi-byte sequence: printable ASCII except the backslash
// (and, quoted, the double quote).
struct PlainBytes {
    bool line[256] = {};
    bool quoted[256] = {};
    constexpr PlainBytes() {
        // Bytes outside 0x20..0x7e stay false, so DEL and everything from 0x80 up need a closer
        // look in plain_prefix.
        for (int c = 0x20; c < 0x7f; ++c) {
            line[c] = c != '\\';
            quoted[c] = c != '\\' && c != '"';
        }
    }
};
constexpr PlainBytes kPlain;

// These are valid UTF-8, yet some terminals act on them: U+009B, for one, starts a control
// sequence just as ESC [ does.
constexpr bool is_c1(char32_t cp) { return cp >= 0x80 && cp <= 0x9f; }

// How many bytes at the start of `text` are written as they are: plain ASCII and whole UTF-8 sequences
// other than the C1 controls.
std::size_t plain_prefix(std::string_view text, Form form) {
    const bool* plain = form == Form::Line ? kPlain.line : kPlain.quoted;
    std::size_t i = 0;
    while (i < text.size()) {
        // Where char is signed, a byte such as 0xC3 would be a negative index without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain[c]) {
            ++i;
            continue;
        }
        if (c < 0x80) break;
        const utf8::Sequence seq = utf8::first_sequence(text.substr(i));
        if (!seq.ok || is_c1(seq.cp)) break;
        // Skipping a whole sequence keeps the returned index from falling inside a valid
        // character.
        i += seq.len;
    }
    return i;
}

// Writes the escape of what starts `text` (which is not plain); returns how many bytes it stands for.
std::size_t append_escape(std::string& out, std::string_view text, Form form) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(text[0]);
    const auto hex_byte = [&] {
        // No terminating NUL here, so sizeof is exactly the 4 characters to append. Byte 0x1b
        // gives \x1b.
        const char escape[] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
        out.append(escape, sizeof escape);
    };
    // Only controls get here: at most two hex digits, no leading zero.
    const auto code_point = [&](char32_t cp) {
        out.append("\\u{");
        if (cp >= 0x10) out.push_back(kDigits[cp >> 4]);
        out.push_back(kDigits[cp & 0xf]);
        out.push_back('}');
    };
    switch (c) {
        case '\\': out.append("\\\\"); return 1;
        case '"': out.append("\\\""); return 1;  // only the quoted form gets here
        case '\n': out.append("\\n"); return 1;
        case '\r': out.append("\\r"); return 1;
        case '\t': out.append("\\t"); return 1;
        default: break;
    }
    if (c < 0x80) {  // the other C0 controls and DEL
        if (form == Form::Line) {
            hex_byte();
        } else if (c == 0) {
            out.append("\\0");
        } else {
            code_point(c);
        }
        return 1;
    }
    if (const utf8::Sequence seq = utf8::first_sequence(text); seq.ok) {  // a C1 control
        code_point(seq.cp);
        return seq.len;
    }
    // For example, 0xC3 followed by "(" becomes \xc3, and the next scan copies the "(" unchanged.
    hex_byte();  // not UTF-8: byte by byte, so a valid sequence right after it stays as it is
    return 1;
}

// `text` must not point into `out`, which may reallocate while `text` is still being read. For
// "a", line break, "b": the first round copies "a", writes \n as two characters and drops 2 bytes
// of input; the second copies "b" and returns.
void append_safe(std::string& out, std::string_view text, Form form) {
    while (true) {
        const std::size_t plain = plain_prefix(text, form);
        out.append(text.substr(0, plain));
        if (plain == text.size()) return;
        text.remove_prefix(plain + append_escape(out, text.substr(plain), form));
    }
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// Only blanks and tabs go. A line break stays and makes the target or level invalid.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a directive for `directive_target` covers `target`: the same module or one of its sub-modules.
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    // The prefix test alone would also accept a longer name that merely starts the same, so the
    // rest must be empty or begin a sub-module.
    return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// Writes all of `data` to `fd`: one write(2) unless the kernel takes only part of it.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // logging never fails the program
        }
        // After a partial write only the remainder is sent, and output from other writers to the
        // descriptor can land in between.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ANSI styles of the coloured output.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";
// Indexed by Level like kLevelNames; the empty first entry fills place 0, which no Level uses.
constexpr std::string_view kLevelColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
    // The index of the matching name is the result: "warn" matches entry 2, LevelFilter::Warn. The
    // text is not trimmed here, so callers do that.
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
        const std::string_view name = kLevelNames[i];
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == b;
            }))
            return static_cast<LevelFilter>(i);
    }
    return std::nullopt;
}

void append_escaped(std::string& out, std::string_view text) { append_safe(out, text, Form::Line); }

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    append_safe(out, text, Form::Quoted);
    out.push_back('"');
}

namespace detail {

void escape_tail(std::string& out, std::size_t from) {
    const std::string_view tail = std::string_view(out).substr(from);
    const std::size_t plain = plain_prefix(tail, Form::Line);
    if (plain == tail.size()) return;
    // A copy is needed because `tail` views `out`, which is cut and then appended to below.
    const std::string rest(tail.substr(plain));
    out.resize(from + plain);
    append_escaped(out, rest);
}

}  // namespace detail

// ---- Dispatch -------------------------------------------------------------------------------------

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    bool any = false;
    // Once one sink has said yes, the others are still visited but no longer asked.
    r.for_each([&](Sink& s) { any = any || s.enabled(level, target); });
    return any;
}

void dispatch(const Event& event) {
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    r.for_each([&](Sink& s) {
        // Asked again for each sink: the earlier check only told that some sink wants the event,
        // and the set may have changed since.
        if (s.enabled(event.level, event.target)) s.write(event);
    });
}

}  // namespace detail

void install(std::unique_ptr<Sink> sink) {
    Registry& r = registry();
    // Declared outside the locked block so that the old sink is destroyed after the lock is
    // released; its destructor may then log or remove a sink without deadlock.
    std::unique_ptr<Sink> old;
    {
        std::unique_lock lock(r.mu);
        old = std::exchange(r.main, std::move(sink));
        r.update_max_level();
    }
}

void add_sink(Sink* sink) {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    // Must not be null, as its level is read at once. Duplicates are not filtered: a sink added
    // twice gets each event twice, and one remove_sink erases both entries.
    r.extra.push_back(sink);
    r.update_max_level();
}

void remove_sink(Sink* sink) {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    std::erase(r.extra, sink);
    r.update_max_level();
}

// ---- Filter ---------------------------------------------------------------------------------------

Filter Filter::parse(std::string_view spec, std::vector<std::string>* notices) {
    Filter filter;
    const auto notice = [&](std::string_view directive, std::string reason) {
        if (notices)
            notices->push_back(
                fmt::format("TAVIK_LOG: ignoring directive {}: {}", quoted(directive), reason));
    };
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        // Without a comma `find` gives npos and this takes all that is left, so the last directive
        // needs no special case.
        const std::string_view raw = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        const std::string_view d = trim(raw);
        if (d.empty()) continue;

        const std::size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
            // A lone word is tried as a level first, so a module called "debug" can only be named
            // with a level, as in "debug=trace".
            if (auto level = parse_level_filter(d)) {
                filter.add({"", *level});
            } else if (valid_target(d)) {
                filter.add({std::string(d), LevelFilter::Trace});
            } else {
                notice(d, fmt::format("invalid target {}", quoted(d)));
            }
            continue;
        }
        // The split is at the first "=": "a=b=c" has the target "a" and the level text "b=c",
        // which is refused.
        const std::string_view target = trim(d.substr(0, eq));
        const std::string_view level_text = trim(d.substr(eq + 1));
        if (!valid_target(target)) {
            notice(d, target.empty() ? std::string("missing target before \"=\"")
                                     : fmt::format("invalid target {}", quoted(target)));
            continue;
        }
        auto level = parse_level_filter(level_text);
        if (!level) {
            notice(d, fmt::format("invalid level {} (expected off, error, warn, info, debug or trace)",
                                  quoted(level_text)));
            continue;
        }
        filter.add({std::string(target), *level});
    }
    return filter;
}

void Filter::add(Directive directive) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != directives_.end()) {
        // Replacing in place keeps the order, since the target and so its length are the same. The
        // later directive wins.
        same->level = directive.level;
        return;
    }
    // Keep the longest targets first so that the first covering directive is the most specific one.
    auto pos = std::find_if(directives_.begin(), directives_.end(),
                            [&](const Directive& d) { return d.target.size() < directive.target.size(); });
    // The bare level has an empty target and so stays last. Order among equal lengths does not
    // matter: two different targets of one length cannot both cover the same module.
    directives_.insert(pos, std::move(directive));
}

LevelFilter Filter::level_for(std::string_view target) const {
    for (const Directive& d : directives_)
        if (covers(d.target, target)) return d.level;
    // With no covering directive nothing passes, so "tavik_client=debug" alone silences every
    // other module.
    return LevelFilter::Off;
}

LevelFilter Filter::max_level() const {
    LevelFilter max = LevelFilter::Off;
    // An upper bound over all targets: "a=trace,warn" gives Trace, so a debug call for "b" passes
    // the atomic check and is refused only by level_for.
    for (const Directive& d : directives_) max = std::max(max, d.level);
    return max;
}

Filter program_filter(const char* env_value, bool verbose, std::vector<std::string>* notices) {
    Filter filter = env_value ? Filter::parse(env_value, notices) : Filter{};
    filter.add({"", verbose ? LevelFilter::Debug : LevelFilter::Info});
    return filter;
}

// ---- The line sink --------------------------------------------------------------------------------

std::string format_line(const Event& event, std::chrono::system_clock::time_point now, bool colours) {
    using namespace std::chrono;
    const auto since_epoch = now.time_since_epoch();
    // `floor` rounds down even before 1970, so the microseconds stay within 0 to 999999: -0.25 s
    // becomes -1 s and 750000.
    const auto secs = floor<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    // A local tm with gmtime_r lets threads format at once; gmtime would share one buffer.
    std::tm tm{};
    ::gmtime_r(&t, &tm);

    std::string line;
    // Only an estimate to save reallocations; a longer line simply grows.
    line.reserve(96 + event.message.size() + event.fields.size() * 24);
    auto out = std::back_inserter(line);
    const auto style = [&](std::string_view s) {
        if (colours) line.append(s);
    };

    style(kDim);
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    style(kReset);
    line.push_back(' ');
    style(kLevelColours[static_cast<std::size_t>(event.level)]);
    // Padding to five characters keeps the columns aligned: INFO and WARN get one leading blank.
    fmt::format_to(out, "{:>5}", level_name(event.level));
    style(kReset);
    line.push_back(' ');
    style(kDim);
    line.append(event.target);
    line.push_back(':');
    style(kReset);
    line.push_back(' ');
    append_escaped(line, event.message);
    for (const FieldValue& f : event.fields) {
        line.push_back(' ');
        style(kItalic);
        line.append(f.name);
        style(kReset);
        line.push_back('=');
        // Rendering the field has already escaped the value; doing so again would double its
        // backslashes.
        line.append(f.value);
    }
    line.push_back('\n');
    return line;
}

std::unique_ptr<FdSink> FdSink::for_fd(int fd, Filter filter) {
    return std::make_unique<FdSink>(fd, std::move(filter), ::isatty(fd) == 1);
}

void FdSink::write(const Event& event) {
    // Formatted whole first, so that lines of different threads never mix.
    write_all(fd_, format_line(event, std::chrono::system_clock::now(), colours_));
}

void init_stdout(bool verbose) {
    std::vector<std::string> notices;
    Filter filter = program_filter(std::getenv("TAVIK_LOG"), verbose, &notices);
    // Written directly instead of logged, as the new sink is not installed yet.
    for (const std::string& n : notices) write_all(STDERR_FILENO, n + "\n");
    install(FdSink::for_fd(STDOUT_FILENO, std::move(filter)));
}

// ---- Capture --------------------------------------------------------------------------------------

std::optional<std::string> CaptureSink::Record::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

// Registered last, when all members are ready, because other threads may call write at once.
CaptureSink::CaptureSink(LevelFilter max) : max_(max) { add_sink(this); }

CaptureSink::~CaptureSink() { remove_sink(this); }

void CaptureSink::write(const Event& event) {
    // The event's views are valid only during this call, so the record keeps its own copies. It is
    // built before the lock is taken to keep the locked part short.
    Record r{event.level, std::string(event.target), std::string(event.message), {}};
    r.fields.reserve(event.fields.size());
    for (const FieldValue& f : event.fields) r.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can walk the records while other threads go on logging.
    return records_;
}

std::vector<CaptureSink::Record> CaptureSink::find(std::string_view message, std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const Record& r : records_)
        if (r.message == message && (target.empty() || r.target == target)) out.push_back(r);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

}  // namespace tavik_base::log
