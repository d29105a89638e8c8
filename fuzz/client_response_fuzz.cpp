// A management response as a relay's management endpoint could send it, delivered in pieces of every
// size: the reader must keep to its read sizes and caps, and what it returns must be the bytes it was
// sent. The first input byte picks the piece sizes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "client/backend_http.hpp"

namespace bc = tavik_client::backend_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    bc::ResponseReader reader;
    std::size_t taken = 0;
    bool in_head = true;
    for (;;) {
        auto into = reader.prepare();
        if (into.empty() || into.size() > bc::kMaxBodyRead) std::abort();
        if (in_head && into.size() != bc::kHeadReadSize) std::abort();
        const std::size_t n = std::min({into.size(), input.size() - taken, piece});
        std::memcpy(into.data(), input.data() + taken, n);
        taken += n;
        auto done = reader.commit(n);
        if (!done) {
            in_head = in_head && !bc::find_header_end(input.first(taken));
            continue;
        }
        if (!*done) {
            if ((*done).error().message().empty()) std::abort();
            return 0;
        }
        // An answer: the head must be in the input, and the body the bytes right after it.
        const auto& response = **done;
        const auto head_end = bc::find_header_end(input.first(taken));
        if (!head_end) std::abort();
        const std::string_view head(reinterpret_cast<const char*>(input.data()), *head_end);
        auto status = bc::parse_status_line(head);
        if (!status || *status != response.status) std::abort();
        const std::size_t body_at = *head_end + 4;
        const auto body = response.body.span();
        if (body.size() > bc::kMaxBodyToEnd || body_at + body.size() > taken) std::abort();
        if (!std::equal(body.begin(), body.end(), input.begin() + static_cast<std::ptrdiff_t>(body_at)))
            std::abort();
        if (auto length = bc::parse_content_length(head); length && *length != body.size()) std::abort();
        return 0;
    }
}
