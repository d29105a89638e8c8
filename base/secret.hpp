#pragma once
// Storage for secrets (keys, tokens): wiped with OPENSSL_cleanse when destroyed or reassigned, and never
// printed. Copying is allowed but explicit in intent; every copy wipes itself too.

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavik_base {

// An allocator that wipes every block before handing it back, for containers that grow while they hold a
// secret: the copies a growing buffer leaves behind are wiped as they are freed, not only the last one.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> src) { std::copy(src.begin(), src.end(), bytes_.begin()); }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray& o) {
        if (this != &o) bytes_ = o.bytes_;
        return *this;
    }
    ~SecretArray() { OPENSSL_cleanse(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

    void wipe() { OPENSSL_cleanse(bytes_.data(), N); }

private:
    std::array<std::uint8_t, N> bytes_;
};

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) {
            wipe();
            bytes_ = o.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

    void wipe() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }

    // Appends `more`; when the storage has to grow, the old storage is wiped before it is released.
    void append(std::span<const std::uint8_t> more) {
        if (bytes_.size() + more.size() > bytes_.capacity()) {
            std::vector<std::uint8_t> bigger;
            bigger.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + more.size()));
            bigger.assign(bytes_.begin(), bytes_.end());
            wipe();
            bytes_.swap(bigger);
        }
        bytes_.insert(bytes_.end(), more.begin(), more.end());
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A secret text (user token, account credential). Its debug form never shows the content.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : s_(std::move(s)) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
    SecretString& operator=(const SecretString& o) {
        if (this != &o) {
            wipe();
            s_ = o.s_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe();
            s_ = std::move(o.s_);
            o.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    const std::string& expose() const { return s_; }
    bool empty() const { return s_.empty(); }
    // Lengths first (a length is no secret), then the bytes in constant time: the comparison never reads past
    // the shorter text and takes as long whatever byte differs.
    bool operator==(const SecretString& o) const {
        return s_.size() == o.s_.size() && CRYPTO_memcmp(s_.data(), o.s_.data(), s_.size()) == 0;
    }

    // Wipes the whole storage, not only the current text: a short text lives inside the string object itself,
    // and a move leaves its bytes there behind an empty string.
    void wipe() {
        s_.resize(s_.capacity());
        OPENSSL_cleanse(s_.data(), s_.size());
        s_.clear();
    }

private:
    std::string s_;
};

}  // namespace tavik_base
