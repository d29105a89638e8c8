/*
 * Parses one HTTP/1.x request from the front of a receive buffer and writes a response as a single
 * string. The parser keeps no state between calls: the caller passes everything received so far,
 * gets an empty optional until head and body are complete, and then the request with the number of
 * bytes it took up. A parse error carries the HTTP status that fits it. When writing, the shape
 * argument picks the line ending and how the body's length is declared, which may be not at all or
 * too large.
 */
#include "testbed/farend/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tavik_testbed::farend::http {

using tavik_base::unexpected;

namespace {

// Folds ASCII letters only, whatever the locale. The size test must come first, because std::equal
// reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A blank is not a token character, so "Host : x" and a continuation line that starts with a space
// are both refused as header lines.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

ParseError bad(std::string text) { return ParseError{400, std::move(text)}; }

}  // namespace

// The first match in order of arrival wins. The pointer refers into this request's headers, so it
// must not outlive them.
const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return &v;
    }
    return nullptr;
}

tavik_base::Result<std::optional<Parsed>, ParseError> parse_request(std::string_view received, const Limits& limits) {
    const std::size_t end = received.find("\r\n\r\n");
    // Without the blank line the head is still incomplete; once it has outgrown the limit, more
    // bytes cannot help, so it is refused instead of waited for.
    if (end == std::string_view::npos) {
        if (received.size() > limits.max_head) return unexpected(ParseError{431, "request head too large"});
        return std::optional<Parsed>();
    }
    // Needed as well as the check above, since a whole oversized head can arrive at once. The 4
    // counts the closing blank line.
    if (end + 4 > limits.max_head) return unexpected(ParseError{431, "request head too large"});
    std::string_view head = received.substr(0, end);

    Request req;
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    // A missing first space carries npos over into sp2, so one test covers both. In "GET /
    // HTTP/1.1" sp1 is 3 and sp2 is 5, which makes the target "/".
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return unexpected(bad("bad request line"));
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (!is_token(req.method) || req.target.empty() || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0"))
        return unexpected(bad("bad request line"));

    std::optional<std::size_t> length;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const std::size_t eol = rest.find("\r\n");
        std::string_view h = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        const std::size_t colon = h.find(':');
        if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return unexpected(bad("bad header line"));
        std::string_view name = h.substr(0, colon);
        std::string_view value = trim(h.substr(colon + 1));
        // Chunks are not decoded here, so the end of such a body could not be found.
        if (iequals(name, "Transfer-Encoding")) return unexpected(ParseError{501, "transfer codings are not supported"});
        if (iequals(name, "Content-Length")) {
            std::size_t n = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character that is not a digit, so ptr must reach the
            // end: "12x", "+5" and a number too large for size_t are all refused.
            if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
                return unexpected(bad("bad Content-Length"));
            // Repeating the same number is accepted; 5 followed by 6 is refused, because the
            // body's end would be ambiguous.
            if (length && *length != n) return unexpected(bad("conflicting Content-Length"));
            length = n;
        }
        req.headers.emplace_back(std::string(name), std::string(value));
    }

    const std::size_t body_len = length.value_or(0);
    // Checked before waiting for the body, so an oversized request is refused from its head alone.
    if (body_len > limits.max_body) return unexpected(ParseError{413, "request body too large"});
    if (received.size() - (end + 4) < body_len) return std::optional<Parsed>();
    req.body = received.substr(end + 4, body_len);
    // The count covers head and body: with end at 40 and a length of 5, the body is bytes 44 to 48
    // and the count is 49. Bytes after that are left to the caller.
    return std::optional<Parsed>(Parsed{std::move(req), end + 4 + body_len});
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

std::string serialize(const Response& response, const Shape& shape) {
    const std::string_view eol = shape.lf_only ? "\n" : "\r\n";
    std::string out = fmt::format("HTTP/1.1 {} {}{}", response.status, reason_phrase(response.status), eol);
    auto header = [&](std::string_view name, std::string_view value) { out += fmt::format("{}: {}{}", name, value, eol); };
    if (!response.content_type.empty()) header("Content-Type", response.content_type);
    for (const auto& [k, v] : response.extra_headers) header(k, v);
    // Chunked takes precedence: no Content-Length is written then, whatever the other shape fields
    // say.
    if (shape.chunked) {
        header("Transfer-Encoding", "chunked");
    } else if (!shape.no_content_length) {
        // With an excess of 5, a 10-byte body is declared as 15, so a client waits for bytes that
        // are not in the string.
        header("Content-Length", std::to_string(response.body.size() + shape.length_excess));
    }
    // With neither a length nor chunks, a client can only tell the body's end by the connection
    // closing.
    header("Connection", "close");
    out += eol;
    if (shape.chunked) {
        // An empty body must skip this, since a chunk of size 0 is the end marker. Sizes are
        // hexadecimal, so 26 bytes are announced as 1a; chunk lines end in CRLF even with lf_only.
        if (!response.body.empty()) out += fmt::format("{:x}\r\n{}\r\n", response.body.size(), response.body);
        out += "0\r\n\r\n";
    } else {
        out += response.body;
    }
    return out;
}

}  // namespace tavik_testbed::farend::http
