// The secret types. The comparison test puts the shorter text's heap block right against an inaccessible
// page, so a comparison that reads past the shorter text crashes here instead of passing by luck (ASan does
// not see reads inside libcrypto, which is not instrumented). This binary replaces operator new for that.

#include "base/secret.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The next operator new of the test thread ends its block at the start of a PROT_NONE page.
thread_local bool g_guard_next = false;

struct GuardedBlock {
    void* user = nullptr;
    void* base = nullptr;
    std::size_t length = 0;
    bool keep_mapped = false;  // freed blocks stay readable until the test unmaps them
    bool freed = false;
};
GuardedBlock g_guarded[8];

void* guarded_allocation(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (n + page - 1) / page;
    const std::size_t length = (data_pages + 1) * page;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    char* guard = static_cast<char*>(base) + data_pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) std::abort();
    for (auto& slot : g_guarded) {
        if (slot.user == nullptr) {
            slot = {guard - n, base, length};
            return slot.user;
        }
    }
    std::abort();
}

bool release_guarded(void* p) {
    for (auto& slot : g_guarded) {
        if (slot.user == p && p != nullptr && !slot.freed) {
            if (slot.keep_mapped) {
                slot.freed = true;
            } else {
                ::munmap(slot.base, slot.length);
                slot = {};
            }
            return true;
        }
    }
    return false;
}

// A text long enough to live on the heap, its block ending at a guard page.
std::string guarded_text(const char* text) {
    g_guard_next = true;
    std::string s(text);
    EXPECT_FALSE(g_guard_next) << "the text did not allocate";
    g_guard_next = false;
    return s;
}

}  // namespace

void* operator new(std::size_t n) {
    if (g_guard_next) {
        g_guard_next = false;
        return guarded_allocation(n);
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept {
    if (!release_guarded(p)) std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace tavik_base {
namespace {

TEST(SecretStringTest, ComparisonNeverReadsPastTheShorterText) {
    // 21 and 30 bytes: both on the heap; the shorter one's block ends at the guard page.
    const SecretString shorter(guarded_text("tok-0123456789abcdefg"));
    const SecretString longer("tok-0123456789abcdefg-and-more");
    EXPECT_FALSE(longer == shorter);
    EXPECT_FALSE(shorter == longer);
}

TEST(SecretStringTest, EqualOnlyForTheSameBytes) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"", "x", false},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"token", "token-suffix", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string(100, 'k'), std::string(100, 'k'), true},
        {std::string(100, 'k'), std::string(99, 'k') + "j", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecretString(c.a) == SecretString(c.b), c.equal) << c.a.size() << " vs " << c.b.size();
        EXPECT_EQ(SecretString(c.b) == SecretString(c.a), c.equal) << c.b.size() << " vs " << c.a.size();
    }
}

TEST(SecretStringTest, MoveLeavesNoCopyOfAShortTextBehind) {
    // A text this short lives inside the string object; moving copies it out and leaves the old bytes.
    const std::string secret = "pw-8a7f";
    const std::string tell = secret.substr(1);  // a moved-from string zeroes only its first byte
    SecretString from{std::string(secret)};
    const SecretString to(std::move(from));
    EXPECT_EQ(to.expose(), secret);
    const auto* raw = reinterpret_cast<const char*>(&from);
    EXPECT_EQ(std::string(raw, sizeof from).find(tell), std::string::npos);

    SecretString assigned;
    SecretString source{std::string(secret)};
    assigned = std::move(source);
    raw = reinterpret_cast<const char*>(&source);
    EXPECT_EQ(std::string(raw, sizeof source).find(tell), std::string::npos);
    EXPECT_EQ(assigned.expose(), secret);
}

TEST(WipingAllocatorTest, GrowingBufferWipesTheBlocksItLetsGo) {
    // A growing buffer moves to a new block; the old one must be zero by the time it is freed (looked at
    // through a guarded block that stays mapped after it is freed).
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> buffer;
    buffer.reserve(40);
    g_guard_next = true;
    buffer.reserve(100);  // the first guarded block
    ASSERT_FALSE(g_guard_next);
    const char* first = buffer.data();
    buffer.append("secret-token-value");
    GuardedBlock* slot = nullptr;
    for (auto& s : g_guarded) {
        if (s.user == first) slot = &s;
    }
    ASSERT_NE(slot, nullptr);
    // Keep the block mapped while the buffer moves on, to look at what it left there.
    slot->keep_mapped = true;
    buffer.reserve(1000);
    ASSERT_TRUE(slot->freed);
    EXPECT_EQ(std::string(first, 18).find_first_not_of('\0'), std::string::npos);
    ::munmap(slot->base, slot->length);
    *slot = {};
}

}  // namespace
}  // namespace tavik_base
