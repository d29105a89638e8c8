#include "base/json_writer.hpp"

#include <openssl/crypto.h>

#include <cmath>

#include "base/json.hpp"

namespace tavik_base::json {

void Writer::f64(double v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    text::append_f64(out_, v);
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
    // Formatted through a stack buffer: one append per chunk instead of two per byte.
    char buf[1024];
    std::size_t n = 0;
    buf[n++] = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (n > sizeof buf - 8) {
            out_.append(buf, n);
            n = 0;
        }
        if (i > 0) buf[n++] = ',';
        unsigned v = bytes[i];
        if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
        buf[n++] = static_cast<char>('0' + v % 10);
    }
    buf[n++] = ']';
    out_.append(buf, n);
}

namespace detail {

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace detail

}  // namespace tavik_base::json
