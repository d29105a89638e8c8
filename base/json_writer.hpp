#pragma once
// The compact JSON writer: no white space, keys in declaration order, strings escaped as the far end's
// writer escapes them (see json_text.hpp), integers in plain decimal. Writing into memory cannot fail.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace tavik_base::json {

template <typename T>
struct Codec;

class Writer {
  public:
    explicit Writer(Buffer& out) : out_(out) {}

    void raw(char c) { out_ += c; }
    void raw(std::string_view s) { out_.append(s); }
    void null() { raw("null"); }
    void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
    template <std::integral T>
    void integer(T v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    // Non-finite numbers have no JSON form and are written as null.
    void f64(double v);
    void string(std::string_view s) { text::append_quoted(out_, s); }
    // A byte string as an array of decimal numbers: "[0,255,16]".
    void byte_array(std::span<const std::uint8_t> bytes);
    // Any value with a codec.
    template <typename T>
    void value(const T& v) {
        Codec<T>::write(*this, v);
    }

  private:
    Buffer& out_;
};

}  // namespace tavik_base::json
