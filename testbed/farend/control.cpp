/*
 * Turns a line of text into one call on FarEnd and the outcome into one line of JSON.
 * control_command splits the line with Args, and run compares the first word with the known
 * commands, converts the remaining words and makes the call. A bad word throws Failure from
 * wherever it is found, and control_command turns that into the error reply. No state is kept here
 * between commands; what a command changes lives in the FarEnd.
 */
#include "testbed/farend/control.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace tavik_testbed::farend {

namespace {

namespace j = tavik_base::json;

// Only the reply to help uses this text; run does not consult it. A new command needs a branch in
// run and an entry here.
constexpr std::string_view kHelp =
    "ready | refuse R on|off | stall R on|off | listener-refuse R data|mgmt I on|off | "
    "listener-stall R data|mgmt I on|off | close-all R frame|drop | stop-relay R | start-relay R | "
    "downlink-faults R [drop=P] [delay=P] [reorder=P] [duplicate=P] [delay_ms=N] | short-frame R LEN | "
    "frame-path-id R PATH STREAM HEX | send-downlink STREAM HEX | close-hold R | stop-reading R on|off | "
    "garbage-frames R PATH COUNT [LEN] | far-ahead R COUNT SIZE | burst-downlink N LEN | "
    "mgmt-fault [scope=all|relay|base] [path=P] [status=N] [body=TEXT] [body_hex=HEX] [delay_ms=N] [lf_only] "
    "[no_content_length] [chunked] [length_excess=N] [no_close_alert] [times=N] | mgmt-fault-clear | "
    "session-init [empty_key] [empty_relays] | sessions | handshakes | requests | upgrades | burn-reports | "
    "raw-frames R";

// Carries the text of an error reply from the parsing helpers and run up to control_command, which
// catches this type and no other.
struct Failure {
    std::string text;
};

// The argument is ready-made JSON members without outer braces: "paths":2 becomes
// {"ok":true,"paths":2}. Doubled braces in the format are literal ones.
std::string ok(std::string_view fields = {}) {
    return fields.empty() ? std::string("{\"ok\":true}") : fmt::format("{{\"ok\":true,{}}}", fields);
}

// The JSON writer supplies the quotes round the text, so the format has none. Error texts often
// repeat the user's own words.
std::string error(std::string_view text) { return fmt::format("{{\"ok\":false,\"error\":{}}}", j::to_string(std::string(text))); }

// The words of one line, split at blanks, tabs and carriage returns. Word 0 is the command, so
// positions in error texts count from there: "stall 1" has words 0 and 1 and fails with "missing
// argument 2". There is no quoting, so a word cannot hold a blank.
class Args {
public:
    explicit Args(std::string_view line) {
        while (!line.empty()) {
            const auto start = line.find_first_not_of(" \t\r");
            // Only separators are left, such as the carriage return of a CRLF line; they add no
            // empty word.
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto end = line.find_first_of(" \t\r");
            words_.emplace_back(line.substr(0, end));
            // The last word has no separator after it. Its end is then npos, which substr accepts
            // as "the rest" but remove_prefix does not, so the size is used instead.
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        }
    }
    std::size_t size() const { return words_.size(); }
    const std::string& operator[](std::size_t i) const {
        // Optional words must be tested with size() first, since reading past the end ends the
        // command with an error.
        if (i >= words_.size()) throw Failure{fmt::format("missing argument {}", i)};
        return words_[i];
    }
    template <typename T>
    T number(std::size_t i) const {
        return parse<T>(operator[](i));
    }
    template <typename T>
    static T parse(std::string_view s) {
        T v{};
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The number must fill the whole word and fit T: "5x" stops early, an empty word has no
        // digits, and 256 is out of range for a std::uint8_t. All three give the same error.
        if (ec != std::errc() || p != s.data() + s.size()) throw Failure{fmt::format("not a number: {}", s)};
        return v;
    }
    bool on_off(std::size_t i) const {
        const auto& w = operator[](i);
        if (w == "on") return true;
        if (w == "off") return false;
        throw Failure{"expected on or off, got " + w};
    }
    // key=value and bare flags after position `from`.
    std::map<std::string, std::string> options(std::size_t from) const {
        // A repeated key keeps its last value, and callers see the keys in sorted order, not in
        // the order typed.
        std::map<std::string, std::string> out;
        for (std::size_t i = from; i < words_.size(); ++i) {
            const auto eq = words_[i].find('=');
            if (eq == std::string::npos) {
                // A bare flag is stored with an empty value. A numeric option given without "=",
                // such as "drop", therefore fails later in parse.
                out[words_[i]] = "";
            } else {
                // The split is at the first "=", so body=a=b gives the value "a=b".
                out[words_[i].substr(0, eq)] = words_[i].substr(eq + 1);
            }
        }
        return out;
    }

private:
    std::vector<std::string> words_;
};

std::vector<std::uint8_t> unhex(const std::string& text) {
    auto bytes = tavik_base::hex_decode(text);
    if (!bytes) throw Failure{"not hexadecimal: " + text};
    return *bytes;
}

ListenerKind kind_of(const std::string& w) {
    if (w == "data") return ListenerKind::Data;
    if (w == "mgmt") return ListenerKind::Mgmt;
    throw Failure{"expected data or mgmt, got " + w};
}

// Headers become an array of [name,value] pairs, not an object, which keeps their order and
// repeated names.
std::string json_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "[";
    for (const auto& [k, v] : headers) {
        // The string starts as "[", so a size above 1 means an element is already there and a
        // comma is due. The other lists here use the same test.
        if (out.size() > 1) out += ',';
        out += fmt::format("[{},{}]", j::to_string(k), j::to_string(v));
    }
    return out + "]";
}

std::string json_requests(const std::vector<FarEnd::RecordedRequest>& requests) {
    std::string out = "[";
    for (const auto& r : requests) {
        if (out.size() > 1) out += ',';
        out += fmt::format("{{\"method\":{},\"path\":{},\"headers\":{},\"body\":{},\"listener\":{}}}",
                           j::to_string(r.method), j::to_string(r.path), json_headers(r.headers), j::to_string(r.body),
                           j::to_string(r.listener));
    }
    return out + "]";
}

// One object per session with its paths nested inside. The session id is put between plain quotes
// because FarEnd::sessions delivers it as hexadecimal, which needs no escaping; a missing region
// becomes null.
std::string json_sessions(const std::vector<FarEnd::SessionInfo>& sessions) {
    std::string out = "[";
    for (const auto& s : sessions) {
        if (out.size() > 1) out += ',';
        std::string paths = "[";
        for (const auto& p : s.paths) {
            if (paths.size() > 1) paths += ',';
            paths += fmt::format(
                "{{\"relay\":{},\"path_id\":{},\"live\":{},\"frames_up\":{},\"bytes_up\":{},\"frames_down\":{"
                "},"
                "\"bytes_down\":{},\"downlink_dropped\":{},\"stale_dropped\":{},\"held\":{},\"injecting\":{}}}",
                p.relay, p.path_id, p.live, p.frames_up, p.bytes_up, p.frames_down, p.bytes_down,
                p.downlink_dropped, p.stale_dropped, p.held, p.injecting);
        }
        paths += "]";
        out += fmt::format(
            "{{\"session_id\":\"{}\",\"user_token\":{},\"region\":{},\"paths\":{},\"stream0_packets_up\":{},"
            "\"stream0_bytes_up\":{},\"undecodable_up\":{},\"credentials_sent\":{},\"downlink_dropped\":{}}}",
            s.session_id, j::to_string(s.user_token), s.region ? j::to_string(*s.region) : "null", paths,
            s.stream0_packets_up, s.stream0_bytes_up, s.undecodable_up, s.credentials_sent,
            s.downlink_dropped);
    }
    return out + "]";
}

// Arguments are converted before the FarEnd method is entered, so a bad word leaves the far end
// unchanged. Commands with fixed positions ignore surplus words, while those that take options
// refuse an unknown one.
std::string run(FarEnd& fe, const Args& a) {
    const std::string& cmd = a[0];
    auto relay = [&](std::size_t i) {
        const auto r = a.number<std::size_t>(i);
        // FarEnd quietly ignores a relay number that does not exist, so the check is made here to
        // give the user an error. With two relays, 2 answers "no relay 2".
        if (r >= fe.relay_count()) throw Failure{fmt::format("no relay {}", r)};
        return r;
    };
    if (cmd == "help") return ok(fmt::format("\"commands\":{}", j::to_string(std::string(kHelp))));
    if (cmd == "ready") return ok(fmt::format("\"far_end\":{}", fe.ready_json()));
    // The comma operator runs the void call first and then yields ok() as the reply; many branches
    // below do the same.
    if (cmd == "refuse") return fe.set_refuse(relay(1), a.on_off(2)), ok();
    if (cmd == "stall") return fe.set_stall(relay(1), a.on_off(2)), ok();
    if (cmd == "listener-refuse")
        return fe.set_listener_refuse(relay(1), kind_of(a[2]), a.number<std::size_t>(3), a.on_off(4)), ok();
    if (cmd == "listener-stall")
        return fe.set_listener_stall(relay(1), kind_of(a[2]), a.number<std::size_t>(3), a.on_off(4)), ok();
    if (cmd == "close-all") {
        if (a[2] != "frame" && a[2] != "drop") throw Failure{"expected frame or drop, got " + a[2]};
        return fe.close_all(relay(1), a[2] == "frame"), ok();
    }
    if (cmd == "stop-relay") return fe.stop_relay(relay(1)), ok();
    if (cmd == "start-relay") return fe.start_relay(relay(1)), ok();
    if (cmd == "downlink-faults") {
        // Options not named keep the defaults of a fresh DownlinkFaults, so each command replaces
        // the relay's whole set and does not add to the previous one.
        FarEnd::DownlinkFaults f;
        for (const auto& [k, v] : a.options(2)) {
            if (k == "drop") f.drop = Args::parse<double>(v);
            else if (k == "delay") f.delay = Args::parse<double>(v);
            else if (k == "reorder") f.reorder = Args::parse<double>(v);
            else if (k == "duplicate") f.duplicate = Args::parse<double>(v);
            else if (k == "delay_ms") f.delay_by = std::chrono::milliseconds(Args::parse<unsigned>(v));
            else throw Failure{"unknown option " + k};
        }
        return fe.set_downlink_faults(relay(1), f), ok();
    }
    if (cmd == "short-frame")
        return ok(fmt::format("\"paths\":{}", fe.send_short_frame(relay(1), a.number<std::size_t>(2))));
    // The path id is read as a std::uint8_t, so 256 is refused as not a number and never wraps to
    // 0.
    if (cmd == "frame-path-id")
        return ok(fmt::format("\"paths\":{}", fe.send_frame_with_path_id(relay(1), a.number<std::uint8_t>(2),
                                                                        a.number<std::uint32_t>(3), unhex(a[4]))));
    if (cmd == "close-hold") return ok(fmt::format("\"paths\":{}", fe.close_hold(relay(1))));
    if (cmd == "stop-reading") return fe.set_stop_reading(relay(1), a.on_off(2)), ok();
    if (cmd == "garbage-frames") {
        // LEN is word 4 and optional, one byte without it. FarEnd would clamp a wrong length
        // silently; here it becomes an error.
        const auto len = a.size() > 4 ? a.number<std::size_t>(4) : 1;
        if (len < 1 || len > 255) throw Failure{"LEN must be 1 to 255"};
        return ok(fmt::format("\"paths\":{}", fe.send_garbage_frames(relay(1), a.number<std::uint8_t>(2),
                                                                     a.number<std::size_t>(3), len)));
    }
    if (cmd == "far-ahead") {
        const auto size = a.number<std::size_t>(3);
        if (size < 1 || size > FarEnd::kMaxInjectedPacket)
            throw Failure{fmt::format("SIZE must be 1 to {}", FarEnd::kMaxInjectedPacket)};
        return ok(fmt::format("\"paths\":{}", fe.send_far_ahead(relay(1), a.number<std::size_t>(2), size)));
    }
    if (cmd == "burst-downlink") {
        const auto len = a.number<std::size_t>(2);
        // Unlike SIZE of far-ahead, LEN may be 0, so only the upper limit is checked.
        if (len > FarEnd::kMaxInjectedPacket)
            throw Failure{fmt::format("LEN must be at most {}", FarEnd::kMaxInjectedPacket)};
        return ok(fmt::format("\"paths\":{}", fe.burst_downlink(a.number<std::size_t>(1), len)));
    }
    if (cmd == "send-downlink")
        return ok(fmt::format("\"sent\":{}", fe.send_downlink(a.number<std::uint32_t>(1), unhex(a[2]))));
    if (cmd == "mgmt-fault") {
        MgmtFault f;
        for (const auto& [k, v] : a.options(1)) {
            if (k == "scope") {
                if (v == "all") f.scope = MgmtFault::Scope::All;
                else if (v == "relay") f.scope = MgmtFault::Scope::RelayMgmt;
                else if (v == "base") f.scope = MgmtFault::Scope::BaseUrl;
                else throw Failure{"scope must be all, relay or base"};
            } else if (k == "path") f.path = v;
            else if (k == "status") f.status = Args::parse<std::uint16_t>(v);
            else if (k == "body") f.body = v;
            else if (k == "body_hex") {
                // Hexadecimal allows bytes that a word cannot hold: 74656120 is "tea " with its
                // final blank. If body is given as well, body_hex wins because it sorts after it.
                auto b = unhex(v);
                f.body = std::string(b.begin(), b.end());
            } else if (k == "delay_ms") f.delay = std::chrono::milliseconds(Args::parse<unsigned>(v));
            else if (k == "lf_only") f.lf_only_head = true;
            else if (k == "no_content_length") f.no_content_length = true;
            else if (k == "chunked") f.chunked = true;
            else if (k == "length_excess") f.length_excess = Args::parse<std::size_t>(v);
            else if (k == "no_close_alert") f.no_close_alert = true;
            else if (k == "times") f.times = Args::parse<std::size_t>(v);
            else throw Failure{"unknown option " + k};
        }
        return fe.set_mgmt_fault(std::move(f)), ok();
    }
    if (cmd == "mgmt-fault-clear") return fe.clear_mgmt_fault(), ok();
    if (cmd == "session-init") {
        // Both flags start off and are passed on together, so session-init without options
        // switches both back.
        bool empty_key = false, empty_relays = false;
        for (const auto& [k, v] : a.options(1)) {
            if (k == "empty_key") empty_key = true;
            else if (k == "empty_relays") empty_relays = true;
            else throw Failure{"unknown option " + k};
        }
        return fe.set_session_init(empty_key, empty_relays), ok();
    }
    if (cmd == "sessions") return ok(fmt::format("\"sessions\":{}", json_sessions(fe.sessions())));
    if (cmd == "handshakes") {
        std::string list = "[";
        for (const auto& h : fe.handshakes()) list += (list.size() > 1 ? "," : "") + j::to_string(h);
        // The list was opened with "[" above; its closing bracket is in this format string.
        // raw-frames does likewise, and burn-reports with a brace.
        return ok(fmt::format("\"handshakes\":{}]", list));
    }
    if (cmd == "requests") return ok(fmt::format("\"requests\":{}", json_requests(fe.requests())));
    if (cmd == "upgrades") return ok(fmt::format("\"upgrades\":{}", json_requests(fe.upgrade_requests())));
    if (cmd == "burn-reports") {
        std::string map = "{";
        for (const auto& [id, n] : fe.burn_reports()) map += fmt::format("{}{}:{}", map.size() > 1 ? "," : "", j::to_string(id), n);
        return ok(fmt::format("\"burn_reports\":{}}}", map));
    }
    if (cmd == "raw-frames") {
        std::string list = "[";
        for (const auto& f : fe.raw_frames_up(relay(1))) list += fmt::format("{}\"{}\"", list.size() > 1 ? "," : "", tavik_base::hex_encode(f));
        return ok(fmt::format("\"frames\":{}]", list));
    }
    throw Failure{"unknown command " + cmd + " (try help)"};
}

}  // namespace

// The empty line is answered before run, which reads word 0 at once. The reply has no line break,
// so the caller adds one if its channel needs it.
std::string control_command(FarEnd& far_end, std::string_view line) {
    Args args(line);
    if (args.size() == 0) return error("empty command");
    try {
        return run(far_end, args);
    } catch (const Failure& f) {
        return error(f.text);
    }
}

}  // namespace tavik_testbed::farend
