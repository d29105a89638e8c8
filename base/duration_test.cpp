/*
 * Compares duration_debug with a table of exact texts, and whole_ms just below a whole
 * millisecond.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace tavik_base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, DebugFormMatchesMessages) {
    // The 1s + 1ns row needs all the fraction's leading zeros kept; 100ms + 250us needs trailing
    // ones dropped, giving 100.25ms.
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    } cases[] = {
        {30s, "30s"},      {0ns, "0ns"},          {1500ms, "1.5s"},           {250ms, "250ms"},
        {1ns, "1ns"},      {999ns, "999ns"},      {1us, "1\xc2\xb5s"},        {1500us, "1.5ms"},
        {8000ms, "8s"},    {1s + 1ns, "1.000000001s"}, {100ms + 250us, "100.25ms"}, {5min, "300s"},
    };
    for (auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text) << c.d.count();
}

TEST(Duration, WholeMillisecondsRoundDown) {
    EXPECT_EQ(whole_ms(1999us), 1);
    EXPECT_EQ(whole_ms(999us), 0);
}

}  // namespace
}  // namespace tavik_base
