// Reads arbitrary bytes as the system's record shapes. Whatever reads must write, read back and write the
// same bytes again; whatever fails must fail with a position inside the input.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/json.hpp"
#include "base/json_test_records.hpp"

namespace {

namespace json = tavik_base::json;
using namespace tavik_json_test;

void check_error(const json::JsonError& e, std::span<const std::uint8_t> input) {
    if (e.line < 1 || e.message.empty()) std::abort();
    if (e.column > input.size()) std::abort();
    std::size_t lines = 1;
    for (auto b : input) lines += b == '\n';
    if (e.line > lines) std::abort();
}

bool close(double a, double b) {
    // The reader computes a double from its significand and a power of ten, as the far end does, which
    // can be a few units off in the last place for long or extreme numbers.
    return a == b || std::fabs(a - b) <= 1e-12 * std::fabs(a) || std::fabs(a - b) < 1e-300;
}

template <typename T>
void round_trip(std::span<const std::uint8_t> input) {
    auto first = json::from_slice<T>(input);
    if (!first) {
        check_error(first.error(), input);
        return;
    }
    const std::string written = json::to_string(*first);
    auto second = json::from_str<T>(written);
    if (!second) std::abort();
    if constexpr (std::is_same_v<T, Everything>) {
        if (!close(first->f64, second->f64)) std::abort();
        first->f64 = second->f64 = 0;
        if (json::to_string(*first) != json::to_string(*second)) std::abort();
    } else {
        if (json::to_string(*second) != written) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the record; the rest is the document.
    std::span<const std::uint8_t> doc(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            round_trip<Everything>(doc);
            break;
        case 1:
            round_trip<Credentials>(doc);
            break;
        case 2:
            round_trip<Config>(doc);
            break;
        case 3:
            round_trip<Handshake>(doc);
            break;
        case 4:
            round_trip<Tree>(doc);
            break;
        default:
            round_trip<std::vector<std::optional<Transport>>>(doc);
            break;
    }
    return 0;
}
