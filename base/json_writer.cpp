/*
 * Writes doubles as JSON text and overwrites strings whose content must not stay in memory.
 */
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

namespace detail {

void wipe(std::string& s) {
    // OPENSSL_cleanse is not optimized away, as a plain memset may be.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace detail

}  // namespace tavik_base::json
