// A credentials-stream packet: whatever reads must write back to JSON that reads to the same record.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto creds = tavik_core::types::read_credentials(std::span(data, size));
    if (!creds) {
        if (creds.error().to_string().empty()) std::abort();
        return 0;
    }
    const auto written = tavik_base::json::to_vec(*creds);
    auto again = tavik_core::types::read_credentials(written);
    if (!again || !(*again == *creds)) std::abort();
    return 0;
}
