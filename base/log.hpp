#pragma once
// Structured logging: every module logs through this one facade; the program installs where lines go.
//
// Logging
// -------
// An event has a level, a target (the module path that emits it, e.g. "tavik_client::connection"), a
// fixed message and named fields in the order the call gives them. Two call shapes:
//
//   TAVIK_LOG_INFO("tavik_multipath::reorder", "reorder buffer reset",
//                  log::field("expected", expected), log::debug_field("reason", reason));
//   log::debug("tavik_client::connection", "frame dropped", log::field("path", id));
//
// Both check the filter before any field is formatted. `field`/`debug_field` only hold a reference to the
// value, so building them costs nothing; but the ARGUMENTS of the function form are still evaluated, so
// a call whose arguments are expensive to compute (a fmt::format, a container copy) should use the
// macro, which evaluates nothing when the level is off. Never keep a field object beyond the call.
//
// `field` records the value for display: texts as they are, numbers in decimal, bool as true/false, an
// Error as its outermost message, anything with a {fmt} formatter through it. `debug_field` records the
// debug form: a text in double quotes with \" \\ \n \r \t \0 and \u{..} escapes, an optional as Some(..)
// or None, a duration as duration_debug gives it ("30s"), a list as [a, b]; other values as for display.
// A field whose name ends in `_ms` carries whole milliseconds (whole_ms in duration.hpp).
//
// One event is one line, whatever its text holds: messages and field values carry text from relays, the
// management API, configuration files and the command line, so nothing in them may end the line or reach
// the terminal as a control sequence. The line writer escapes the message, and every field value is
// rendered escaped (so a CaptureSink records values as the line shows them): the backslash, C0 controls,
// DEL, the C1 controls U+0080..U+009F and every byte that is not part of valid UTF-8 become escapes
// (append_escaped); other UTF-8 text, non-ASCII letters included, stays as it is.
//
// Where events go: nowhere until a sink is installed. The program installs the standard-output sink
// with init_stdout() (filter from TAVIK_LOG plus a default level); tests install a CaptureSink, which
// records events while it lives. Every installed sink sees every event its own filter lets through.
//
// TAVIK_LOG holds comma-separated directives, each a level ("warn") or a target with a level
// ("tavik_client=debug"); a target alone means trace. Levels: off, error, warn, info, debug, trace. A
// target covers its sub-modules ("tavik_client" covers "tavik_client::connection", not "tavik_clientx");
// the longest matching target wins. The program's default directive (info, or debug with -v) replaces a
// bare level given in TAVIK_LOG. An unparsable directive is skipped with a notice on standard error.

#include "base/type_traits.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavik_base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a filter lets through; Off (0) lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// Case-insensitive "off", "error", "warn", "info", "debug", "trace".
std::optional<LevelFilter> parse_level_filter(std::string_view text);

// One formatted field of an event.
struct FieldValue {
    std::string_view name;
    std::string value;
};

// An event as sinks see it; it lives only for the call to Sink::write.
struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const FieldValue> fields;
};

// Where events go. write() is called from any thread, concurrently.
class Sink {
public:
    virtual ~Sink() = default;
    virtual LevelFilter max_level() const = 0;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// ---- Value forms ---------------------------------------------------------------------------------

// The text as a log line shows it: \\ \n \r \t, \x.. for the other C0 controls, DEL and each byte that is
// not UTF-8, \u{..} for the C1 controls. Plain text costs one scan and one append.
void append_escaped(std::string& out, std::string_view text);

// The debug form of a text: double quotes, Rust-style escapes (\" \\ \n \r \t \0, \u{..} for the other
// controls, C1 included); bytes that are not UTF-8 as \x.. escapes.
void append_quoted(std::string& out, std::string_view text);

namespace detail {

// Escapes, as append_escaped does, what was appended to `out` from `from` on.
void escape_tail(std::string& out, std::size_t from);

using tavik_base::is_optional;
template <typename T>
struct is_duration : std::false_type {};
template <typename R, typename P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;

// Values whose text form never needs an escape (a char is a character, not a number).
template <typename T>
constexpr bool is_number = std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                           !std::is_same_v<T, char32_t>;

template <typename T>
void append_display(std::string& out, const T& v) {
    if constexpr (is_text<T>) {
        append_escaped(out, std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, Error>) {
        append_escaped(out, v.message());
    } else if constexpr (is_duration<T>::value) {
        out.append(duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
    } else if constexpr (is_number<T>) {
        fmt::format_to(std::back_inserter(out), "{}", v);
    } else {
        static_assert(!is_optional<T>::value, "an optional has no display form: use log::debug_field");
        const std::size_t from = out.size();
        fmt::format_to(std::back_inserter(out), "{}", v);
        escape_tail(out, from);
    }
}

template <typename T>
void append_debug(std::string& out, const T& v) {
    if constexpr (is_text<T>) {
        append_quoted(out, std::string_view(v));
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            out.append("None");
        } else {
            out.append("Some(");
            append_debug(out, *v);
            out.push_back(')');
        }
    } else if constexpr (std::ranges::range<T> && !fmt::is_formattable<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.append(", ");
            first = false;
            append_debug(out, item);
        }
        out.push_back(']');
    } else {
        append_display(out, v);
    }
}

// A field bound to a value by reference; formatted only once the filter has let the event through.
template <typename T, bool Debug>
struct Field {
    std::string_view name;
    const T& value;
    FieldValue render() const {
        FieldValue f{name, {}};
        if constexpr (Debug) {
            append_debug(f.value, value);
        } else {
            append_display(f.value, value);
        }
        return f;
    }
};

// The most verbose level any installed sink wants: the cheap first check of every log call.
extern std::atomic<std::uint8_t> g_max_level;

bool enabled_slow(Level level, std::string_view target);
void dispatch(const Event& event);

}  // namespace detail

template <typename T>
detail::Field<T, false> field(std::string_view name, const T& value) {
    return {name, value};
}
template <typename T>
detail::Field<T, true> debug_field(std::string_view name, const T& value) {
    return {name, value};
}

// Whether an event of this level and target would reach any sink.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    return detail::enabled_slow(level, target);
}

// Formats and delivers an event; callers check enabled() first (the functions and macros below do).
template <typename... Fields>
void emit(Level level, std::string_view target, std::string_view message, const Fields&... fields) {
    if constexpr (sizeof...(Fields) == 0) {
        detail::dispatch(Event{level, target, message, {}});
    } else {
        const FieldValue rendered[] = {fields.render()...};
        detail::dispatch(Event{level, target, message, rendered});
    }
}

template <typename... Fields>
void event(Level level, std::string_view target, std::string_view message, const Fields&... fields) {
    if (enabled(level, target)) emit(level, target, message, fields...);
}
template <typename... F>
void error(std::string_view target, std::string_view message, const F&... fields) {
    event(Level::Error, target, message, fields...);
}
template <typename... F>
void warn(std::string_view target, std::string_view message, const F&... fields) {
    event(Level::Warn, target, message, fields...);
}
template <typename... F>
void info(std::string_view target, std::string_view message, const F&... fields) {
    event(Level::Info, target, message, fields...);
}
template <typename... F>
void debug(std::string_view target, std::string_view message, const F&... fields) {
    event(Level::Debug, target, message, fields...);
}
template <typename... F>
void trace(std::string_view target, std::string_view message, const F&... fields) {
    event(Level::Trace, target, message, fields...);
}

// ---- Sinks ----------------------------------------------------------------------------------------

// Replaces the process-wide main sink (nullptr removes it). Capture sinks are unaffected.
void install(std::unique_ptr<Sink> sink);

// Adds or removes an extra sink owned by the caller (remove waits for writes in progress to finish).
void add_sink(Sink* sink);
void remove_sink(Sink* sink);

// A per-target filter: directives ordered from the longest target to the bare level.
class Filter {
public:
    struct Directive {
        std::string target;  // empty: every target
        LevelFilter level;
    };

    // Parses comma-separated directives; each one that cannot be parsed is skipped and described in
    // `notices` (one line each, no line break).
    static Filter parse(std::string_view spec, std::vector<std::string>* notices);

    // Adds a directive; one with the same target is replaced.
    void add(Directive directive);

    LevelFilter level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return passes(level, level_for(target)); }
    LevelFilter max_level() const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// The filter of the program: TAVIK_LOG's directives, then the default directive "debug" (verbose) or
// "info". `env_value` null or empty means no directives.
Filter program_filter(const char* env_value, bool verbose, std::vector<std::string>* notices);

// One line of output for an event at time `now`, line break included.
std::string format_line(const Event& event, std::chrono::system_clock::time_point now, bool colours);

// Writes each event that passes its filter as one line to a file descriptor, in one write(2) call.
class FdSink final : public Sink {
public:
    FdSink(int fd, Filter filter, bool colours) : fd_(fd), filter_(std::move(filter)), colours_(colours) {}
    // Colours are on exactly when the descriptor is a terminal.
    static std::unique_ptr<FdSink> for_fd(int fd, Filter filter);

    LevelFilter max_level() const override { return filter_.max_level(); }
    bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
    void write(const Event& event) override;
    bool colours() const { return colours_; }

private:
    int fd_;
    Filter filter_;
    bool colours_;
};

// The program's logging set-up: the filter of program_filter() from TAVIK_LOG (notices to standard
// error), colours when standard output is a terminal, and an FdSink on standard output as main sink.
void init_stdout(bool verbose);

// Records events while it lives, for tests. Thread-safe.
class CaptureSink final : public Sink {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;  // in the event's order
        // The value of a field, or nullopt when the event has no field of that name.
        std::optional<std::string> field(std::string_view name) const;
    };

    explicit CaptureSink(LevelFilter max = LevelFilter::Trace);
    ~CaptureSink() override;
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    LevelFilter max_level() const override { return max_; }
    bool enabled(Level level, std::string_view) const override { return passes(level, max_); }
    void write(const Event& event) override;

    std::vector<Record> records() const;
    // The records with this message (and, when given, this target).
    std::vector<Record> find(std::string_view message, std::string_view target = {}) const;
    void clear();

private:
    LevelFilter max_;
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

}  // namespace tavik_base::log

#define TAVIK_LOG(level, target, ...)                                                           \
    do {                                                                                        \
        if (::tavik_base::log::enabled((level), (target)))                                      \
            ::tavik_base::log::emit((level), (target), __VA_ARGS__);                            \
    } while (0)
#define TAVIK_LOG_ERROR(target, ...) TAVIK_LOG(::tavik_base::log::Level::Error, target, __VA_ARGS__)
#define TAVIK_LOG_WARN(target, ...) TAVIK_LOG(::tavik_base::log::Level::Warn, target, __VA_ARGS__)
#define TAVIK_LOG_INFO(target, ...) TAVIK_LOG(::tavik_base::log::Level::Info, target, __VA_ARGS__)
#define TAVIK_LOG_DEBUG(target, ...) TAVIK_LOG(::tavik_base::log::Level::Debug, target, __VA_ARGS__)
#define TAVIK_LOG_TRACE(target, ...) TAVIK_LOG(::tavik_base::log::Level::Trace, target, __VA_ARGS__)
