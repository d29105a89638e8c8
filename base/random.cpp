/*
 * Serves random bytes from a ChaCha20 keystream kept per thread, so no lock is needed. Requests
 * copy from a 1024-byte buffer; an empty buffer is refilled from the cipher, and the cipher is
 * keyed afresh from the operating system after a set amount of output or a fork. Integers, indexes
 * and doubles are all drawn from those same bytes. Any failure of the system source or of OpenSSL
 * aborts the process, so callers have no error to handle.
 */
#include "base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace tavik_base::random {
namespace {

// Bumped in the child after fork, so that parent and child never share a keystream.
std::atomic<std::uint64_t> g_fork_generation{0};

// getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
void os_random(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without an entropy source nothing secure can be done; stopping beats a predictable key.
            std::abort();
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

class Generator {
public:
    Generator() {
        static std::once_flag once;
        // Registered once per process, however many threads build a generator; the handler runs
        // only in the child.
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); }); });
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr) std::abort();
        rekey();
    }
    ~Generator() {
        OPENSSL_cleanse(buf_.data(), buf_.size());
        EVP_CIPHER_CTX_free(ctx_);
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    void fill(std::uint8_t* out, std::size_t n) {
        // A forked child inherits a copy of this buffer and key. The changed generation makes it
        // rekey before it hands out a byte.
        if (generation_ != g_fork_generation.load(std::memory_order_relaxed)) rekey();
        while (n > 0) {
            if (pos_ == buf_.size()) refill();
            std::size_t take = std::min(n, buf_.size() - pos_);
            std::memcpy(out, buf_.data() + pos_, take);
            // Used keystream is erased at once, so a later memory read cannot recover earlier outputs.
            std::memset(buf_.data() + pos_, 0, take);
            pos_ += take;
            out += take;
            n -= take;
        }
    }

private:
    static constexpr std::size_t kRekeyAfter = 1 << 20;

    void rekey() {
        std::array<std::uint8_t, 48> seed;  // 32-byte key, 16-byte counter+nonce
        os_random(seed.data(), seed.size());
        if (EVP_EncryptInit_ex(ctx_, EVP_chacha20(), nullptr, seed.data(), seed.data() + 32) != 1) std::abort();
        OPENSSL_cleanse(seed.data(), seed.size());
        generation_ = g_fork_generation.load(std::memory_order_relaxed);
        produced_ = 0;
        // Marks the buffer as empty, so keystream left from the old key is never handed out.
        pos_ = buf_.size();
    }

    void refill() {
        // Checked per refill: after 1024 refills of 1024 bytes, 1 << 20 in all, the next one
        // rekeys first.
        if (produced_ >= kRekeyAfter) rekey();
        // Encrypting zeros yields the bare keystream, so leftovers must be cleared first.
        std::memset(buf_.data(), 0, buf_.size());
        int outl = 0;
        if (EVP_EncryptUpdate(ctx_, buf_.data(), &outl, buf_.data(), static_cast<int>(buf_.size())) != 1) std::abort();
        produced_ += buf_.size();
        pos_ = 0;
    }

    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<std::uint8_t, 1024> buf_{};
    std::size_t pos_ = 0;
    std::size_t produced_ = 0;
    std::uint64_t generation_ = 0;
};

Generator& generator() {
    thread_local Generator g;
    return g;
}

}  // namespace

void fill(std::span<std::uint8_t> out) { generator().fill(out.data(), out.size()); }

std::uint32_t next_u32() {
    std::uint32_t v;
    generator().fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
}

std::uint64_t next_u64() {
    std::uint64_t v;
    generator().fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
}

std::size_t uniform_index(std::size_t n) {
    // Zero would divide by zero below, and 1 needs no draw.
    if (n <= 1) return 0;
    // Reject the top partial block so every residue is equally likely.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % n + 1) % n;
    for (;;) {
        std::uint64_t r = next_u64();
        if (r <= limit) return static_cast<std::size_t>(r % n);
    }
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and never rounds up to
// 1.
double next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

}  // namespace tavik_base::random
