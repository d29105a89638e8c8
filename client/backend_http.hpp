#pragma once
// The management requests' HTTP/1.1, free of I/O: the request head, the pieces of the response head, and
// the response reader that says how much to read next and when the answer is complete. One request per
// connection, "Connection: close"; no transfer coding is understood (a chunked body is returned raw).
// The exchange itself (TCP, pinned TLS, time-out) is backend_client.hpp's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tavik_client::backend_client {

// One endpoint's whole exchange: connect, TLS handshake, request and the whole response.
inline constexpr std::chrono::seconds kEndpointTimeout{8};
// Read size for the response head, and for a body without Content-Length.
inline constexpr std::size_t kHeadReadSize = 4096;
// Largest response head buffer (the head and whatever body bytes came with it).
inline constexpr std::size_t kMaxHeadBuffer = 4'194'304;
inline constexpr std::size_t kMaxContentLength = 4'194'304;
// Largest body read to the end of the stream.
inline constexpr std::size_t kMaxBodyToEnd = 4'194'304;
// Largest single read of a body of known length.
inline constexpr std::size_t kMaxBodyRead = 16'384;
inline constexpr std::string_view kUserAgent = "tavik-cli/0.1";

// One request. Bodies carry the user token or the account credential, hence the wiping storage.
struct BackendRequest {
    std::string_view method;                       // static text
    std::string path;                              // sent unchanged, neither encoded nor checked
    std::optional<std::string_view> content_type;  // static text
    std::optional<tavik_base::SecretBytes> body;
};

// An answer, whatever its status. The body may carry a token, hence the wiping storage.
struct BackendResponse {
    std::uint16_t status = 0;
    tavik_base::SecretBytes body;
};

// The head, each line ended by CR LF: request line, Host (`host` as given: the endpoint's socket address
// text, an IPv6 address in brackets), User-Agent, Connection: close, Content-Type and Content-Length when
// the request has them, then the empty line.
std::string build_request_head(const BackendRequest& request, std::string_view host);

// The offset of the first CR LF CR LF in `bytes`, or none.
std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> bytes);

// The status code: the second piece of the first line split at single spaces, decimal 0 to 65535, one
// leading "+" and leading zeros allowed. Errors: "status line missing code: {line}", "non-numeric status
// code: {piece}".
tavik_base::Result<std::uint16_t> parse_status_line(std::string_view head);

// The first header line after the status line that begins with "Content-Length:" in any ASCII case and
// whose trimmed rest is an unsigned 64-bit decimal (one leading "+" allowed); none if no line is such.
std::optional<std::uint64_t> parse_content_length(std::string_view head);

// Reads one response from a stream that is read in pieces:
//
//   ResponseReader reader;
//   for (;;) {
//       std::span<std::uint8_t> into = reader.prepare();   // read at most into.size() bytes into it
//       std::size_t n = ...;                                // 0: the stream ended
//       if (auto done = reader.commit(n)) return *done;     // the response or the error
//   }
//
// It keeps to the read sizes and caps above, and wipes every buffer it lets go of.
class ResponseReader {
  public:
    ResponseReader();
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Room for the next read: kHeadReadSize while reading the head or a body without length, else the
    // smaller of kMaxBodyRead and the bytes missing.
    std::span<std::uint8_t> prepare();
    // The count of bytes the last read put into prepare()'s span (0 when the stream ended). None: read
    // again. After an answer the reader is spent.
    std::optional<tavik_base::Result<BackendResponse>> commit(std::size_t n);

  private:
    enum class Phase : std::uint8_t { Head, KnownLength, ToEnd, Done };

    std::optional<tavik_base::Result<BackendResponse>> head_read(std::size_t old_len);
    tavik_base::Result<BackendResponse> finish(std::size_t body_len);
    void reserve(std::size_t capacity);

    Phase phase_ = Phase::Head;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t len_ = 0;
    std::size_t body_start_ = 0;
    std::uint64_t content_length_ = 0;
    std::uint16_t status_ = 0;
    std::size_t prepared_ = 0;
};

}  // namespace tavik_client::backend_client
