#pragma once
// A small HTTP/1.1 server side for the far end's management listeners and the WebSocket upgrade: a request
// reader with limits, and a response writer that can also produce the exact faulty forms the management
// API's fault injection asks for. One request per connection ("Connection: close").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavik_testbed::farend::http {

struct Request {
    std::string method{};
    std::string target{};
    std::string version{};
    std::vector<std::pair<std::string, std::string>> headers{};  // in arrival order, as sent
    std::string body{};

    // The first header of that name (ASCII case ignored), or null.
    const std::string* header(std::string_view name) const;
};

struct Limits {
    std::size_t max_head = 64 * 1024;
    std::size_t max_body = 1024 * 1024;
};

// What to answer a request that cannot be read with.
struct ParseError {
    std::uint16_t status;
    std::string text{};
};

struct Parsed {
    Request request;
    std::size_t consumed;  // bytes of `received` the request took
};

// Reads one request from the bytes received so far: none while it is incomplete. The head must end with
// CR LF CR LF; the body is given by Content-Length (none: empty). Refused: a head over the limit (431), a
// bad request line or header (400), conflicting or bad Content-Length (400), a body over the limit (413),
// any Transfer-Encoding (501).
tavik_base::Result<std::optional<Parsed>, ParseError> parse_request(std::string_view received, const Limits& limits = {});

// The standard reason phrase, or "Unknown".
std::string_view reason_phrase(std::uint16_t status);

struct Response {
    std::uint16_t status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> extra_headers{};  // written after Content-Type
};

// The form a response is written in; all false/0 is a well-formed response with Content-Length.
struct Shape {
    bool lf_only = false;              // every head line ends with LF alone, so the head ends LF LF
    bool no_content_length = false;    // no length: the body runs to the end of the connection
    bool chunked = false;              // "Transfer-Encoding: chunked", the body as one chunk and the last chunk
    std::size_t length_excess = 0;     // Content-Length announces this many bytes more than are sent
};

// Status line, Content-Type, the extra headers, the length header the shape asks for, "Connection: close",
// the empty line, and the body.
std::string serialize(const Response& response, const Shape& shape = {});

}  // namespace tavik_testbed::farend::http
