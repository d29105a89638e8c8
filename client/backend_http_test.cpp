// The management requests' HTTP/1.1 without I/O: the request head byte for byte, the pieces of the
// response head, and the response reader over every edge of its caps and read sizes.

#include "client/backend_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tavik_client::backend_client {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text(const tavik_base::SecretBytes& b) {
    return {b.span().begin(), b.span().end()};
}

// What a stream that hands out at most `chunk` bytes per read (`first` in its first read, when given),
// then ends, makes of `input`.
struct Drive {
    std::string outcome;             // "status|body" or the error text
    std::vector<std::size_t> asked;  // the read sizes the reader asked for
    std::size_t consumed = 0;        // bytes of input taken
};

Drive drive(std::string_view input, std::size_t chunk = SIZE_MAX, std::size_t first = 0) {
    Drive d;
    ResponseReader reader;
    for (;;) {
        auto into = reader.prepare();
        d.asked.push_back(into.size());
        const std::size_t limit = d.consumed == 0 && first > 0 ? first : chunk;
        const std::size_t n = std::min({into.size(), input.size() - d.consumed, limit});
        std::memcpy(into.data(), input.data() + d.consumed, n);
        d.consumed += n;
        if (auto done = reader.commit(n)) {
            d.outcome =
                *done ? std::to_string((*done)->status) + "|" + text((*done)->body) : done->error().message();
            return d;
        }
    }
}

TEST(BackendHttp, RequestHeadByteForByte) {
    BackendRequest post{"POST", "/v2/auth/issue-token", "application/json",
                        tavik_base::SecretBytes(bytes(R"({"license_key":"k"})"))};
    EXPECT_EQ(build_request_head(post, "10.1.2.3:8443"),
              "POST /v2/auth/issue-token HTTP/1.1\r\n"
              "Host: 10.1.2.3:8443\r\n"
              "User-Agent: tavik-cli/0.1\r\n"
              "Connection: close\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 19\r\n"
              "\r\n");

    BackendRequest bare{"GET", "/a b?c=%zz", std::nullopt, std::nullopt};
    EXPECT_EQ(build_request_head(bare, "[2001:db8::1]:443"),
              "GET /a b?c=%zz HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nUser-Agent: tavik-cli/0.1\r\n"
              "Connection: close\r\n\r\n");

    BackendRequest empty{"POST", "/x", std::nullopt, tavik_base::SecretBytes()};
    EXPECT_EQ(build_request_head(empty, "h:1"),
              "POST /x HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavik-cli/0.1\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(BackendHttp, FindHeaderEnd) {
    EXPECT_EQ(find_header_end(bytes("")), std::nullopt);
    EXPECT_EQ(find_header_end(bytes("\r\n\r")), std::nullopt);
    EXPECT_EQ(find_header_end(bytes("\r\n\r\n")), 0u);
    EXPECT_EQ(find_header_end(bytes("ab\r\n\r\n\r\n\r\n")), 2u);
    EXPECT_EQ(find_header_end(bytes("a\n\nb\r\n\n\r\n")), std::nullopt);
}

TEST(BackendHttp, StatusLine) {
    struct Case {
        std::string_view head;
        std::string want;
    } cases[] = {
        {"HTTP/1.1 200 OK", "200"},
        {"HTTP/1.1 200", "200"},
        {"HTTP/1.1 +204 No Content\r\nX: 1", "204"},
        {"HTTP/1.1 0000503 Busy", "503"},
        {"HTTP/1.1 65535 x", "65535"},
        {"junk 0", "0"},
        {"HTTP/1.1 65536 x", "non-numeric status code: 65536"},
        {"HTTP/1.1  200 OK", "non-numeric status code: "},
        {"HTTP/1.1 2O0 OK", "non-numeric status code: 2O0"},
        {"HTTP/1.1 + OK", "non-numeric status code: +"},
        {"HTTP/1.1 ++200 OK", "non-numeric status code: ++200"},
        {"HTTP/1.1 -200 OK", "non-numeric status code: -200"},
        {"HTTP/1.1\t200", "status line missing code: HTTP/1.1\t200"},
        {"HTTP/1.1\r\n200 OK", "status line missing code: HTTP/1.1"},
        {"", "status line missing code: "},
    };
    for (const auto& c : cases) {
        auto r = parse_status_line(c.head);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << c.head;
    }
}

TEST(BackendHttp, ContentLength) {
    struct Case {
        std::string_view head;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5", 5},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5", 5},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:5", 5},
        {"HTTP/1.1 200 OK\r\nContent-Length: +7", 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: \t 9 \t", 9},
        {"HTTP/1.1 200 OK\r\nContent-Length:\xC2\xA0"
         "3\xE3\x80\x80",
         3},  // Unicode white space
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 7", 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 7", 4},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615", 18446744073709551615ull},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5", std::nullopt},
        {"HTTP/1.1 200 OK\r\n Content-Length: 5", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5 5", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: ", std::nullopt},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 5", std::nullopt},
        {"Content-Length: 5", std::nullopt},  // the status line never counts
        {"HTTP/1.1 200 OK\nContent-Length: 5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.head), c.want) << c.head;
}

TEST(BackendHttp, ResponsesReadInAnyPieces) {
    struct Case {
        std::string input;
        std::string want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello world!", "200|hello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 7\r\n\r\n1234567", "200|1234567"},
        {"HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\nignored", "200|"},
        {"HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", "503|busy"},
        {"HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nno length: to the end", "404|no length: to the end"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "200|3\r\nabc\r\n0\r\n\r\n"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "204|"},
        {"HTTP/1.1  200 OK\r\n\r\n", "non-numeric status code: "},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "non-numeric status code: 2x0"},
        {"HTTP/1.1\r\n\r\n", "status line missing code: HTTP/1.1"},
        {"HTTP/1.1 200 \xFF\r\n\r\n", "non-UTF8 in response headers"},
        {"HTTP/1.1 200 OK\r\n\r\n\xFF", "200|\xFF"},  // the body is bytes
        {"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "connection closed before response headers complete"},
        {"", "connection closed before response headers complete"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "EOF mid-body: got 5 of 10 bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n", "Content-Length 4194305 exceeds cap 4194304"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
         "Content-Length 18446744073709551615 exceeds cap 4194304"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
            EXPECT_EQ(drive(c.input, chunk).outcome, c.want) << "chunk " << chunk << ": " << c.input;
        }
    }
}

TEST(BackendHttp, ReadSizes) {
    // The head in reads of 4096; a known length in reads of at most 16384 and never past the body.
    const std::string body(40000, 'b');
    auto d = drive("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + body);
    ASSERT_EQ(d.outcome, "200|" + body);
    const std::size_t first_body = 4096 - 42;
    EXPECT_EQ(d.asked, (std::vector<std::size_t>{4096, 16384, 16384, 40000 - first_body - 2 * 16384}));

    // A length the head already covers: no read beyond the head's.
    d = drive("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef");
    EXPECT_EQ(d.asked, std::vector<std::size_t>{4096});

    // A length over the cap fails before any body read.
    d = drive("HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n" + body);
    EXPECT_EQ(d.asked, std::vector<std::size_t>{4096});

    // Without a length: 4096 at a time up to the end.
    d = drive("HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'));
    EXPECT_EQ(d.asked, (std::vector<std::size_t>{4096, 4096, 4096}));
}

TEST(BackendHttp, BodyCaps) {
    const std::string head_len = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n";
    const std::string full(4'194'304, 'a');
    EXPECT_EQ(drive(head_len + full).outcome.size(), 4 + full.size());
    EXPECT_EQ(drive(head_len + full + "more").outcome.size(), 4 + full.size());

    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_EQ(drive(head + full).outcome.size(), 4 + full.size());
    EXPECT_EQ(drive(head + full + "b").outcome, "body exceeded 4194304 cap");
}

TEST(BackendHttp, HeadCapCountsTheWholeBuffer) {
    // Reads of 4096 fill the buffer to exactly 4194304 bytes after 1024 reads. A head ending in that read
    // is taken; one ending in the next read fails, although that read completed it.
    const std::string status = "HTTP/1.1 200 OK\r\nX: ";
    auto response_ending_at = [&](std::size_t head_end) {
        return status + std::string(head_end - status.size() - 4, 'f') + "\r\n\r\n";
    };
    EXPECT_EQ(drive(response_ending_at(4'194'304)).outcome, "200|");
    EXPECT_EQ(drive(response_ending_at(4'194'305)).outcome,
              "response exceeded 4194304 bytes before headers ended");
    // A head that ends within the cap, but whose last read also brings body bytes that take the buffer
    // over it, fails too: the cap is tested before the search result. A first read of 100 bytes makes
    // the reads end at 100 + k * 4096; the one ending at 4194404 carries the head's end at 4194000.
    const std::string crossing = response_ending_at(4'194'000) + std::string(1000, 'b');
    EXPECT_EQ(drive(crossing, SIZE_MAX, 100).outcome, "response exceeded 4194304 bytes before headers ended");
    EXPECT_EQ(drive(crossing).outcome, "200|" + std::string(1000, 'b'));
    // LF LF never ends a head: the cap ends it.
    EXPECT_EQ(drive("HTTP/1.1 200 OK\n\n" + std::string(4'194'304, 'x')).outcome,
              "response exceeded 4194304 bytes before headers ended");
}

}  // namespace
}  // namespace tavik_client::backend_client
