/*
 * Tests the order of an error's context chain and how Result carries values and failures through
 * the TAVIK_TRY macros. The small helpers below exist because those macros return from the
 * function that uses them, so propagation can only be seen from a caller.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tavik_base {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("value {} is not positive", v);
    return v;
}

Result<int> doubled(int v) {
    int x = TAVIK_TRY_CTX("doubling", parse_positive(v));
    return x * 2;
}

Result<void> check(int v) {
    // The value is discarded; on failure the macro returns the error, which converts to
    // Result<void> although it came from a Result<int>.
    TAVIK_TRY(parse_positive(v));
    return {};
}

TEST(Error, ContextChainsOutermostFirstAndDisplaysOutermostOnly) {
    Error e = Error("connection refused").context("dial relay 1").context("connect session");
    EXPECT_EQ(e.message(), "connect session");
    EXPECT_EQ(fmt::format("{}", e), "connect session");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"connect session", "dial relay 1", "connection refused"}));
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"dial relay 1", "connection refused"}));
}

// A const error selects the context overload that copies, so the original keeps its single
// message.
TEST(Error, ContextOnConstCopyLeavesOriginal) {
    const Error inner("io");
    Error outer = inner.context("read");
    EXPECT_EQ(inner.chain().size(), 1u);
    EXPECT_EQ(outer.chain().size(), 2u);
}

TEST(Result, TryPropagatesAndAddsContext) {
    auto ok = doubled(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 8);

    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"doubling", "value -1 is not positive"}));

    EXPECT_TRUE(check(1));
    auto v = check(0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "value 0 is not positive");
}

TEST(Result, WithContextPassesSuccessThrough) {
    EXPECT_EQ(*with_context(parse_positive(3), "outer"), 3);
    EXPECT_EQ(with_context(parse_positive(0), "outer").error().message(), "outer");
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    // The rvalue form of value() is needed here, because a unique_ptr can be moved out but not
    // copied.
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace tavik_base
