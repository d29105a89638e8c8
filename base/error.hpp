#pragma once
// The general error value: a message with a chain of context messages, and the result type that carries it.
//
// An error starts as one message (the innermost cause); each layer that passes it on may wrap it in a
// one-line context message of its own. The outermost message is what a log line shows; the whole chain
// (outermost first) is what the front end's final report shows.

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavik_base {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> fmt, Args&&... args) {
        return Error(fmt::format(fmt, std::forward<Args>(args)...));
    }

    // Wraps this error in an outer message; the old outermost message becomes a cause.
    Error context(std::string outer) && {
        chain_.push_back(std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost (most recently added) message.
    const std::string& message() const { return chain_.back(); }

    // Every message from the outermost inward; element 0 is message().
    std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

    // The causes below the outermost message, outermost first.
    std::vector<std::string> causes() const { return {chain_.rbegin() + 1, chain_.rend()}; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;  // innermost first, so adding context is a push_back
};

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

// Shorthand for the common case: a failed Result<T, Error> built from a formatted message.
template <typename... Args>
Unexpected<Error> fail(fmt::format_string<Args...> fmt, Args&&... args) {
    return {Error(fmt::format(fmt, std::forward<Args>(args)...))};
}

// A value or an error. A small stand-in for C++23's std::expected.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // A success holding a default value, as std::expected has; Asio's co_spawn, use_future and the
    // awaitable operators need it for their result slots.
    Result()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}

    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <typename G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> u) : e_(std::move(u.error)) {}

    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

// Wraps a failed result's error in a context message; a success passes through.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (r) return r;
    return unexpected(std::move(r).error().context(std::move(outer)));
}

// Any error type with a text form becomes a general error (the text is its innermost message).
template <typename E>
Error to_error(const E& e) {
    if constexpr (std::is_same_v<E, Error>) {
        return e;
    } else if constexpr (requires { e.to_string(); }) {
        return Error(e.to_string());
    } else {
        return Error(fmt::format("{}", e));
    }
}

}  // namespace tavik_base

// Propagates a failure out of the current (non-coroutine) function; yields the value on success.
//   auto cfg = TAVIK_TRY(load_config(path));
#define TAVIK_TRY(...)                                                            \
    ({                                                                            \
        auto&& tavik_try_r_ = (__VA_ARGS__);                                      \
        if (!tavik_try_r_) return ::tavik_base::unexpected(std::move(tavik_try_r_).error()); \
        std::move(tavik_try_r_).value();                                          \
    })

// As TAVIK_TRY, adding a context message to the error on the way out.
#define TAVIK_TRY_CTX(ctx, ...)                                                                    \
    ({                                                                                             \
        auto&& tavik_try_r_ = (__VA_ARGS__);                                                       \
        if (!tavik_try_r_)                                                                         \
            return ::tavik_base::unexpected(                                                       \
                ::tavik_base::to_error(std::move(tavik_try_r_).error()).context(ctx));             \
        std::move(tavik_try_r_).value();                                                           \
    })

template <>
struct fmt::formatter<tavik_base::Error> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const tavik_base::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
