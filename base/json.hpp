#pragma once
// The one typed JSON reader and the compact writer of the system.
//
// A record declares its fields once, in a table next to the type, found by argument-dependent lookup:
//
//   struct WgCredentialsPayload { std::string server_pub; std::string client_priv; Ipv4Addr client_ip;
//                                 std::uint16_t mtu = 0; };
//   inline auto json_record(std::type_identity<WgCredentialsPayload>) {
//       namespace j = tavik_base::json;
//       return j::record<WgCredentialsPayload>("WgCredentialsPayload",
//           j::field("server_pub", &WgCredentialsPayload::server_pub),
//           j::field("client_priv", &WgCredentialsPayload::client_priv),
//           j::field("client_ip", &WgCredentialsPayload::client_ip),
//           j::field("mtu", &WgCredentialsPayload::mtu));
//   }
//
//   auto creds = tavik_base::json::from_slice<WgCredentialsPayload>(bytes);   // Result<T, JsonError>
//   std::vector<std::uint8_t> out = tavik_base::json::to_vec(handshake);
//
// Field kinds:
//   field(name, &R::m)           required; a std::optional member is optional instead: absent or null
//                                gives none. In the array form every field(...) takes a position.
//   field_default(name, &R::m)   an absent key keeps the member's default (what a default-constructed R
//                                holds); a present null is still a type error unless m is a std::optional.
//                                In the array form the position may be left out at the end.
//   field_skip_none(name, &R::m) a std::optional member read like field(...) but written only when it
//                                holds a value (the key is left out for none).
// The record type must be default-constructible; reading fills a default-constructed value.
//
// Reading a record accepts an object (keys matched exactly, unknown keys skipped with a well-formed value,
// a repeated known key refused at once with "duplicate field `k`", then the first missing required key
// in declaration order refused with "missing field `k`") or an array of the values in declaration order
// ("invalid length n, expected struct R with N elements" when too short, "trailing characters" when too
// long). Anything else is "invalid type: ..., expected struct R". The input holds exactly one JSON value
// with only space, tab, LF and CR around it. Error texts and positions: see base/json_reader.hpp.
// Integers are read exactly within 64 bits; other numbers become doubles computed as the far end's reader
// computes them (not always correctly rounded in the last place). Strings that are read must be valid
// UTF-8 ("invalid unicode code point"); strings inside skipped values are checked for their syntax only.
//
// Writing is compact (no white space), keys in declaration order, every field written (none as null,
// except field_skip_none), byte vectors and arrays as arrays of decimal numbers, and never fails.
//
// Unit-variant enums map to strings:
//
//   enum class EndpointTransport { Wss, Grpc };
//   inline auto json_enum(std::type_identity<EndpointTransport>) {
//       return tavik_base::json::variants<EndpointTransport>("EndpointTransport",
//           {{"wss", EndpointTransport::Wss}, {"grpc", EndpointTransport::Grpc}});
//   }
//
// They read from "wss" or {"wss": null} and are written as "wss"; other text fails with
// "unknown variant `x`, expected `wss` or `grpc`".
//
// Other value types: specialise tavik_base::json::Codec for the type, with
//   static bool read(Reader& r, T& out);        // consume one value into out (default-constructed)
//   static void write(Writer& w, const T& v);   // append its JSON
// read returns false when it failed, after the reader recorded the error: either a Reader call failed,
// or the codec refused the value with r.fail("message") / r.fail_invalid_value(...). A text-based type
// can use read_from_str below, as the address types do:
//
//   template <> struct tavik_base::json::Codec<Hostname> {
//       static bool read(Reader& r, Hostname& out) { return read_from_str(r, out, "host name"); }
//       static void write(Writer& w, const Hostname& v) { w.string(v.to_string()); }
//   };
//
// Supported out of the box: bool, every integer type (range-checked; "invalid value: integer `70000`,
// expected u16"), double, std::string, SecretString, std::vector<T>, std::array<T, N> (exactly N),
// std::optional<T>, records, enums, Ipv4Addr ("IPv4 address"), Ipv6Addr, IpAddr ("IP address") and
// SocketAddr ("socket address") as strings in their text form.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/type_traits.hpp"
#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"

namespace tavik_base::json {

namespace detail {

using tavik_base::is_optional;

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <Integer T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

// Zeroes a buffer that held a written record (records may carry tokens) before it is released.
void wipe(std::string& s);

}  // namespace detail

// ------------------------------------------------------------------------------------------------ records

enum class FieldKind : std::uint8_t { Required, Default, SkipNone };

template <typename C, typename M>
struct Field {
    using Member = M;
    std::string_view name;
    M C::*member;
    FieldKind kind;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member, FieldKind::Required};
}

template <typename C, typename M>
constexpr Field<C, M> field_default(std::string_view name, M C::*member) {
    return {name, member, FieldKind::Default};
}

template <typename C, typename M>
requires detail::is_optional<M>::value constexpr Field<C, M> field_skip_none(std::string_view name,
                                                                             M C::*member) {
    return {name, member, FieldKind::SkipNone};
}

template <typename R, typename... Fs>
class Record {
    static constexpr std::size_t N = sizeof...(Fs);
    static_assert(N > 0, "a record needs at least one field");
    static_assert(N <= 64, "a record has at most 64 fields");

  public:
    Record(std::string_view name, Fs... fields) : fields_(fields...) {
        expecting_ = "struct " + std::string(name);
        expecting_len_ = expecting_ + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
        std::size_t i = 0;
        ((void)(keys_[i++] = quoted_key(fields.name)), ...);
    }

    bool read(Reader& r, R& out) const {
        Reader::Open form;
        if (!r.begin_record(form, expecting_)) return false;
        bool ok = form == Reader::Open::Object ? read_object(r, out) : read_array(r, out);
        if (!ok) {
            r.close_after_error(form);
            return false;
        }
        return form == Reader::Open::Object ? r.end_object() : r.end_array();
    }

    void write(Writer& w, const R& v) const {
        w.raw('{');
        bool first = true;
        write_fields(w, v, first, std::make_index_sequence<N>{});
        w.raw('}');
    }

  private:
    static std::string quoted_key(std::string_view name) {
        std::string k;
        text::append_quoted(k, name);
        k += ':';
        return k;
    }

    // The field named by key, or -1. A handful of names: a straight comparison beats hashing.
    int find(std::string_view key) const {
        int found = -1;
        int i = 0;
        std::apply(
            [&](const auto&... f) { (void)((key == f.name ? (found = i, true) : (++i, false)) || ...); },
            fields_);
        return found;
    }

    template <std::size_t I>
    bool read_field(Reader& r, R& out) const {
        const auto& f = std::get<I>(fields_);
        using M = typename std::tuple_element_t<I, std::tuple<Fs...>>::Member;
        return Codec<M>::read(r, out.*(f.member));
    }

    template <std::size_t... Is>
    bool read_field_at(int idx, Reader& r, R& out, std::index_sequence<Is...>) const {
        bool ok = false;
        (void)((idx == static_cast<int>(Is) ? (ok = read_field<Is>(r, out), true) : false) || ...);
        return ok;
    }

    bool read_object(Reader& r, R& out) const {
        std::uint64_t seen = 0;
        bool first = true;
        for (;;) {
            bool has = false;
            std::string_view key;
            if (!r.next_key(first, has, key)) return false;
            if (!has) break;
            int idx = find(key);
            if (idx < 0) {
                if (!r.object_colon() || !r.skip_value()) return false;
                continue;
            }
            std::uint64_t bit = std::uint64_t{1} << idx;
            if (seen & bit) return r.fail_pending("duplicate field `" + std::string(key) + "`");
            seen |= bit;
            if (!r.object_colon() || !read_field_at(idx, r, out, std::make_index_sequence<N>{})) return false;
        }
        return check_absent(r, out, seen, std::make_index_sequence<N>{});
    }

    // After the object: the first absent required key fails; absent optional members are none.
    template <std::size_t... Is>
    bool check_absent(Reader& r, R& out, std::uint64_t seen, std::index_sequence<Is...>) const {
        return (absent_ok<Is>(r, out, seen) && ...);
    }

    template <std::size_t I>
    bool absent_ok(Reader& r, R& out, std::uint64_t seen) const {
        if (seen >> I & 1) return true;
        const auto& f = std::get<I>(fields_);
        using M = typename std::tuple_element_t<I, std::tuple<Fs...>>::Member;
        if (f.kind == FieldKind::Default) return true;
        if constexpr (detail::is_optional<M>::value) {
            (out.*(f.member)).reset();
            return true;
        } else {
            return r.fail_pending("missing field `" + std::string(f.name) + "`");
        }
    }

    bool read_array(Reader& r, R& out) const {
        bool first = true;
        bool has = true;
        return read_positions(r, out, first, has, std::make_index_sequence<N>{});
    }

    template <std::size_t... Is>
    bool read_positions(Reader& r, R& out, bool& first, bool& has, std::index_sequence<Is...>) const {
        return (read_position<Is>(r, out, first, has) && ...);
    }

    template <std::size_t I>
    bool read_position(Reader& r, R& out, bool& first, bool& has) const {
        if (has && !r.next_element(first, has)) return false;
        if (has) return read_field<I>(r, out);
        if (std::get<I>(fields_).kind == FieldKind::Default) return true;
        return r.fail_pending("invalid length " + std::to_string(I) + ", expected " + expecting_len_);
    }

    template <std::size_t... Is>
    void write_fields(Writer& w, const R& v, bool& first, std::index_sequence<Is...>) const {
        (write_field<Is>(w, v, first), ...);
    }

    template <std::size_t I>
    void write_field(Writer& w, const R& v, bool& first) const {
        const auto& f = std::get<I>(fields_);
        using M = typename std::tuple_element_t<I, std::tuple<Fs...>>::Member;
        const M& m = v.*(f.member);
        if constexpr (detail::is_optional<M>::value) {
            if (f.kind == FieldKind::SkipNone && !m.has_value()) return;
        }
        if (!first) w.raw(',');
        first = false;
        w.raw(keys_[I]);
        Codec<M>::write(w, m);
    }

    std::tuple<Fs...> fields_;
    std::string expecting_;            // "struct R"
    std::string expecting_len_;        // "struct R with N elements"
    std::array<std::string, N> keys_;  // "\"name\":"
};

template <typename R, typename... Fs>
Record<R, Fs...> record(std::string_view name, Fs... fields) {
    return Record<R, Fs...>(name, fields...);
}

// -------------------------------------------------------------------------------------------------- enums

template <typename E>
class Variants {
  public:
    Variants(std::string_view name, std::initializer_list<std::pair<std::string_view, E>> list)
        : name_(name), list_(list) {
        // serde's wording of the alternatives: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
        if (list_.size() == 2) {
            expected_ = "`" + std::string(list_[0].first) + "` or `" + std::string(list_[1].first) + "`";
        } else {
            expected_ = list_.size() > 2 ? "one of " : "";
            for (std::size_t i = 0; i < list_.size(); ++i) {
                if (i > 0) expected_ += ", ";
                expected_ += "`" + std::string(list_[i].first) + "`";
            }
        }
    }

    const E* find(std::string_view text) const {
        for (const auto& [t, e] : list_)
            if (t == text) return &e;
        return nullptr;
    }

    std::string_view text_of(E e) const {
        for (const auto& [t, v] : list_)
            if (v == e) return t;
        return {};
    }

    std::string unknown(std::string_view text) const {
        if (list_.empty()) return "unknown variant `" + std::string(text) + "`, there are no variants";
        return "unknown variant `" + std::string(text) + "`, expected " + expected_;
    }

    std::string_view name() const { return name_; }

  private:
    std::string_view name_;
    std::vector<std::pair<std::string_view, E>> list_;
    std::string expected_;
};

template <typename E>
Variants<E> variants(std::string_view name, std::initializer_list<std::pair<std::string_view, E>> list) {
    return Variants<E>(name, list);
}

template <typename T>
concept HasRecord = requires {
    json_record(std::type_identity<T>{});
};

template <typename T>
concept HasVariants = requires {
    json_enum(std::type_identity<T>{});
};

// ------------------------------------------------------------------------------------------------- codecs

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out) { return r.read_bool(out); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <detail::Integer T>
struct Codec<T> {
    static bool read(Reader& r, T& out) {
        constexpr std::string_view name = detail::integer_name<T>();
        Number n;
        if (!r.read_number(n, name)) return false;
        switch (n.kind) {
            case Number::Kind::U64:
                if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    out = static_cast<T>(n.u);
                    return true;
                }
                break;
            case Number::Kind::I64:
                if constexpr (std::is_signed_v<T>) {
                    if (n.i >= std::numeric_limits<T>::min() && n.i <= std::numeric_limits<T>::max()) {
                        out = static_cast<T>(n.i);
                        return true;
                    }
                }
                break;
            case Number::Kind::F64:
                return r.fail_invalid_type(unexpected_text(n), name);
        }
        return r.fail_invalid_value(unexpected_text(n), name);
    }
    static void write(Writer& w, T v) { w.integer(v); }
};

template <>
struct Codec<double> {
    static bool read(Reader& r, double& out) {
        Number n;
        if (!r.read_number(n, "f64")) return false;
        out = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
              : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                            : n.f;
        return true;
    }
    static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<SecretString> {
    static bool read(Reader& r, SecretString& out) {
        std::string s;
        bool ok = r.read_string(s, "a string");
        if (ok) out = SecretString(s);
        detail::wipe(s);  // the copy must not outlive the read in the clear
        return ok;
    }
    static void write(Writer& w, const SecretString& v) { w.string(v.expose()); }
};

template <typename T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& out) {
        if (!r.begin_array("a sequence")) return false;
        out.clear();
        bool first = true;
        for (;;) {
            bool has = false;
            if (!r.next_element(first, has)) return false;
            if (!has) break;
            out.emplace_back();
            if (!Codec<T>::read(r, out.back())) return false;
        }
        return r.end_array();
    }
    static void write(Writer& w, const std::vector<T>& v) { write_elements<T>(w, v); }

    template <typename U>
    static void write_elements(Writer& w, std::span<const U> v) {
        if constexpr (std::is_same_v<U, std::uint8_t>) {
            w.byte_array(v);
            return;
        }
        w.raw('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) w.raw(',');
            Codec<U>::write(w, v[i]);
        }
        w.raw(']');
    }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
    static bool read(Reader& r, std::array<T, N>& out) {
        static const std::string expecting =
            N == 0 ? std::string("an empty array") : "an array of length " + std::to_string(N);
        if (!r.begin_array(expecting)) return false;
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            bool has = false;
            if (!r.next_element(first, has)) return false;
            if (!has) {
                r.fail_pending("invalid length " + std::to_string(i) + ", expected " + expecting);
                r.close_after_error(Reader::Open::Array);
                return false;
            }
            if (!Codec<T>::read(r, out[i])) return false;
        }
        return r.end_array();
    }
    static void write(Writer& w, const std::array<T, N>& v) {
        Codec<std::vector<T>>::template write_elements<T>(w, std::span<const T>(v));
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        bool was_null = false;
        if (!r.take_null(was_null)) return false;
        if (was_null) {
            out.reset();
            return true;
        }
        return Codec<T>::read(r, out.emplace());
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

template <typename T>
requires HasRecord<T>
struct Codec<T> {
    static const auto& table() {
        static const auto t = json_record(std::type_identity<T>{});
        return t;
    }
    static bool read(Reader& r, T& out) { return table().read(r, out); }
    static void write(Writer& w, const T& v) { table().write(w, v); }
};

template <typename E>
requires HasVariants<E>
struct Codec<E> {
    static const auto& table() {
        static const auto t = json_enum(std::type_identity<E>{});
        return t;
    }
    static bool read(Reader& r, E& out) {
        Reader::EnumForm form;
        if (!r.begin_enum(form)) return false;
        std::string_view text;
        if (!r.read_str(text, "variant identifier")) return false;
        const E* e = table().find(text);
        if (e == nullptr) return r.fail(table().unknown(text));
        if (form == Reader::EnumForm::Object) {
            if (!r.object_colon() || !r.read_null("unit") || !r.end_enum_object()) return false;
        }
        out = *e;
        return true;
    }
    static void write(Writer& w, E e) { w.string(table().text_of(e)); }
};

// Reads a JSON string and turns it into T with T::parse (a Result whose error is an Error or has
// to_string()); a string that does not parse fails with the parser's message, any other JSON value with
// "invalid type: ..., expected {expecting}".
template <typename T>
bool read_from_str(Reader& r, T& out, std::string_view expecting) {
    std::string_view s;
    if (!r.read_str(s, expecting)) return false;
    auto parsed = T::parse(s);
    if (!parsed) return r.fail(to_error(parsed.error()).message());
    out = std::move(*parsed);
    return true;
}

#define TAVIK_JSON_FROM_STR_CODEC(T, EXPECTING)                                          \
    template <>                                                                          \
    struct Codec<T> {                                                                    \
        static bool read(Reader& r, T& out) { return read_from_str(r, out, EXPECTING); } \
        static void write(Writer& w, const T& v) { w.string(v.to_string()); }            \
    };

TAVIK_JSON_FROM_STR_CODEC(Ipv4Addr, "IPv4 address")
TAVIK_JSON_FROM_STR_CODEC(Ipv6Addr, "IPv6 address")
TAVIK_JSON_FROM_STR_CODEC(IpAddr, "IP address")
TAVIK_JSON_FROM_STR_CODEC(SocketAddr, "socket address")
#undef TAVIK_JSON_FROM_STR_CODEC

// ------------------------------------------------------------------------------------------- entry points

template <typename T>
Result<T, JsonError> read_all(Reader& r) {
    T value{};
    if (!Codec<T>::read(r, value) || !r.finish()) return unexpected(r.error());
    return value;
}

// Reads exactly one JSON value of type T from received bytes.
template <typename T>
Result<T, JsonError> from_slice(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    return read_all<T>(r);
}

// Reads exactly one JSON value of type T from text (same rules as from_slice).
template <typename T>
Result<T, JsonError> from_str(std::string_view text) {
    Reader r(text);
    return read_all<T>(r);
}

// Appends the compact JSON of v to out.
template <typename T>
void write_to(Buffer& out, const T& v) {
    Writer w(out);
    Codec<T>::write(w, v);
}

namespace detail {

// Written into a wiping buffer whatever the record, so a token inside never lingers in a freed block.
template <typename T>
Buffer written(const T& v) {
    Buffer out;
    out.reserve(256);
    write_to(out, v);
    return out;
}

}  // namespace detail

template <typename T>
std::string to_string(const T& v) {
    const Buffer out = detail::written(v);
    return std::string(out.data(), out.size());
}

template <typename T>
std::vector<std::uint8_t> to_vec(const T& v) {
    const Buffer out = detail::written(v);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// For records that carry a secret: the JSON never leaves wiping storage.
template <typename T>
SecretBytes to_secret_bytes(const T& v) {
    const Buffer out = detail::written(v);
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

// The compact JSON of a record that carries a token or a credential, in wiping storage.
template <typename T>
SecretBytes to_secret_vec(const T& v) {
    std::string s = to_string(v);
    SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    detail::wipe(s);
    return out;
}

}  // namespace tavik_base::json
