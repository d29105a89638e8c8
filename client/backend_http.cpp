/*
 * Builds the text of an HTTP/1.1 request head and turns a response, handed over in arbitrary
 * pieces, into a status and a body or an error. The reader is a small state machine over one
 * growing buffer: prepare() offers room at the buffer's end, and commit() takes in what was read
 * and moves the phase on. Once the head's end is found, head_read() parses it and picks how the
 * body ends: at once, at a known length, or with the stream. Each prepare() must be matched by one
 * commit(), since the two share the size last offered.
 */
#include "client/backend_http.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"

namespace tavik_client::backend_client {

namespace {

using tavik_base::fail;

// Decimal digits with one optional leading "+", within T's range; the rules of the status code and of
// Content-Length alike.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot overflow. For 16 bits, 6553
        // followed by 5 passes, as (65535 - 5) / 10 is 6553, while 6553 followed by 6 fails, as
        // the limit drops to 6552.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// Folds the case of s alone, so lower_prefix must already be in lower case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view lower_prefix) {
    if (s.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

constexpr std::string_view kCrlf = "\r\n";

}  // namespace

std::string build_request_head(const BackendRequest& request, std::string_view host) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: close\r\n",
                                   request.method, request.path, host, kUserAgent);
    if (request.content_type) head += fmt::format("Content-Type: {}\r\n", *request.content_type);
    // A body that is present but empty still sends "Content-Length: 0"; the body bytes themselves
    // are not part of the head.
    if (request.body) head += fmt::format("Content-Length: {}\r\n", request.body->size());
    head += kCrlf;
    return head;
}

std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t at = text.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

tavik_base::Result<std::uint16_t> parse_status_line(std::string_view head) {
    const std::string_view line = head.substr(0, head.find(kCrlf));
    const std::size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) return fail("status line missing code: {}", line);
    std::string_view code = line.substr(first_space + 1);
    // Two spaces after the version leave an empty piece here, which then fails as non-numeric.
    // Without a second space, find gives npos and the rest of the line is kept.
    code = code.substr(0, code.find(' '));
    auto status = parse_decimal<std::uint16_t>(code);
    if (!status) return fail("non-numeric status code: {}", code);
    return *status;
}

std::optional<std::uint64_t> parse_content_length(std::string_view head) {
    constexpr std::string_view kName = "content-length:";
    // Starting at the first CR LF skips the status line.
    std::size_t at = head.find(kCrlf);
    while (at != std::string_view::npos) {
        const std::size_t start = at + kCrlf.size();
        at = head.find(kCrlf, start);
        const std::string_view line =
            head.substr(start, at == std::string_view::npos ? head.npos : at - start);
        // at has already moved to the next line break, so continue advances, and the loop ends
        // after the last line, which has no CR LF of its own.
        if (!starts_with_ascii_nocase(line, kName)) continue;
        if (auto length = parse_decimal<std::uint64_t>(tavik_base::utf8::trim(line.substr(kName.size())))) {
            return length;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// ResponseReader

ResponseReader::ResponseReader() {
    reserve(kHeadReadSize);
}

ResponseReader::~ResponseReader() {
    if (buf_) OPENSSL_cleanse(buf_.get(), capacity_);
}

// Growing moves the buffer, so a span from an earlier prepare() is no longer valid afterwards.
void ResponseReader::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // Doubling keeps the head's many small reads linear; the old buffer is wiped, never merely freed.
    capacity = std::max(capacity, capacity_ * 2);
    auto grown = std::make_unique<std::uint8_t[]>(capacity);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
    if (buf_) OPENSSL_cleanse(buf_.get(), capacity_);
    buf_ = std::move(grown);
    capacity_ = capacity;
}

std::span<std::uint8_t> ResponseReader::prepare() {
    std::size_t want = 0;
    switch (phase_) {
        case Phase::Head:
        case Phase::ToEnd:
            want = kHeadReadSize;
            break;
        case Phase::KnownLength:
            // At least 1 here: this phase is entered with body bytes missing and left as soon as
            // none are. A zero count in commit() therefore means the stream ended. For a length of
            // 40000 with 4054 bytes already held, the reads are 16384, 16384 and 3178.
            want = static_cast<std::size_t>(
                std::min<std::uint64_t>(kMaxBodyRead, content_length_ - (len_ - body_start_)));
            break;
        case Phase::Done:
            want = 0;
            break;
    }
    reserve(len_ + want);
    prepared_ = want;
    return {buf_.get() + len_, want};
}

std::optional<tavik_base::Result<BackendResponse>> ResponseReader::commit(std::size_t n) {
    // Keeps len_ within the buffer even if n is too large. A second commit() without a new
    // prepare() is cut to 0 and so counts as the end of the stream.
    n = std::min(n, prepared_);
    prepared_ = 0;
    const std::size_t held = len_ - body_start_;
    switch (phase_) {
        case Phase::Head: {
            if (n == 0) {
                phase_ = Phase::Done;
                return fail("connection closed before response headers complete");
            }
            const std::size_t old_len = len_;
            len_ += n;
            return head_read(old_len);
        }
        case Phase::KnownLength:
            if (n == 0) {
                phase_ = Phase::Done;
                return fail("EOF mid-body: got {} of {} bytes", held, content_length_);
            }
            len_ += n;
            if (len_ - body_start_ >= content_length_)
                return finish(static_cast<std::size_t>(content_length_));
            return std::nullopt;
        case Phase::ToEnd:
            // Without a length, the end of the stream is the normal end of the body, not an error.
            if (n == 0) return finish(held);
            // A body of exactly kMaxBodyToEnd bytes passes; one byte more fails.
            if (held + n > kMaxBodyToEnd) {
                phase_ = Phase::Done;
                return fail("body exceeded {} cap", kMaxBodyToEnd);
            }
            len_ += n;
            return std::nullopt;
        case Phase::Done:
            break;
    }
    return fail("response already read");
}

std::optional<tavik_base::Result<BackendResponse>> ResponseReader::head_read(std::size_t old_len) {
    // Only the new bytes and the three before them can complete a CR LF CR LF not seen before.
    const std::size_t from = old_len >= 3 ? old_len - 3 : 0;
    const auto found = find_header_end({buf_.get() + from, len_ - from});
    // The cap holds even when this very read completed the head.
    if (len_ > kMaxHeadBuffer) {
        phase_ = Phase::Done;
        return fail("response exceeded {} bytes before headers ended", kMaxHeadBuffer);
    }
    if (!found) return std::nullopt;

    phase_ = Phase::Done;  // every way on from here either answers or fails, but for the body phases
    // The search began at from, so its result is shifted back to an offset in the whole buffer.
    const std::size_t head_end = from + *found;
    const std::string_view head(reinterpret_cast<const char*>(buf_.get()), head_end);
    // Covers the head alone; body bytes that came with it may have any value.
    if (!tavik_base::utf8::valid(head)) return fail("non-UTF8 in response headers");
    auto status = parse_status_line(head);
    if (!status) return tavik_base::unexpected(std::move(status).error());
    status_ = *status;
    body_start_ = head_end + 4;
    const std::size_t held = len_ - body_start_;

    const auto length = parse_content_length(head);
    if (!length) {
        phase_ = Phase::ToEnd;
        return std::nullopt;
    }
    // Must come before reserve() below, so that the peer's number cannot demand a huge allocation.
    if (*length > kMaxContentLength)
        return fail("Content-Length {} exceeds cap {}", *length, kMaxContentLength);
    // Bytes beyond the length are left out of the body. A length of 0 also ends here, which keeps
    // the known-length phase free of empty reads.
    if (held >= *length) return finish(static_cast<std::size_t>(*length));
    content_length_ = *length;
    // Room for the whole body at once, so the later prepare() calls need not grow and copy the
    // buffer.
    reserve(body_start_ + static_cast<std::size_t>(*length));
    phase_ = Phase::KnownLength;
    return std::nullopt;
}

tavik_base::Result<BackendResponse> ResponseReader::finish(std::size_t body_len) {
    phase_ = Phase::Done;
    return BackendResponse{
        status_, tavik_base::SecretBytes(std::span<const std::uint8_t>(buf_.get() + body_start_, body_len))};
}

}  // namespace tavik_client::backend_client
