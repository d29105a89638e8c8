// The tunnel's lack of keys, told once each way.

#include "cli/key_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik_cli::wg_cmd {
namespace {

using namespace std::chrono_literals;
using Change = KeyWatch::Change;

// Table-driven: each case feeds a sequence of readings to one KeyWatch and checks the answer to
// every single one, the silent ones included.
TEST(KeyWatch, SaysOnceWhenTheTunnelHasNoKeysPastTheRetryTimeAndOnceWhenItHasThemAgain) {
    // The two arguments of one observe() call and the change it must return.
    struct Reading {
        bool has_keys;
        std::optional<std::chrono::nanoseconds> pending;
        Change change;
    };
    // The order within a case matters, since an answer depends on the readings before it: in the
    // second case 5 s gives Dark, while 6 s gives None because the dark state has already been
    // told.
    const std::vector<std::pair<const char*, std::vector<Reading>>> cases = {
        {"a first handshake answered within the retry time says nothing",
         {{false, 0s, Change::None}, {false, 4s, Change::None}, {true, std::nullopt, Change::None}}},
        {"a first handshake unanswered: once at 5 s, however long it lasts, then once when it completes",
         {{false, 4s, Change::None},
          {false, 5s, Change::Dark},
          {false, 6s, Change::None},
          {false, 60s, Change::None},
          {true, std::nullopt, Change::Back},
          {true, std::nullopt, Change::None}}},
        {"a rekey unanswered while the keys still serve says nothing; their expiry does",
         {{true, 30s, Change::None}, {true, 59s, Change::None}, {false, 60s, Change::Dark}, {true, 1s, Change::Back}}},
        {"given up (nothing in flight) while dark stays dark, until keys come",
         {{false, 10s, Change::Dark}, {false, std::nullopt, Change::None}, {false, 1s, Change::None},
          {true, std::nullopt, Change::Back}}},
        {"no keys and nothing in flight (an idle tunnel whose keys expired) says nothing",
         {{false, std::nullopt, Change::None}, {false, std::nullopt, Change::None}}},
        {"dark again after coming back",
         {{false, 5s, Change::Dark}, {true, std::nullopt, Change::Back}, {false, 7s, Change::Dark}}},
    };
    for (const auto& [name, readings] : cases) {
        SCOPED_TRACE(name);
        // Each case starts with a new watch that is not dark; it must outlive the inner loop,
        // which relies on the state carried between readings.
        KeyWatch watch;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            // Adds the reading's index to the case name in a failure message, as several readings
            // of a case can look alike.
            SCOPED_TRACE(i);
            EXPECT_EQ(watch.observe(readings[i].has_keys, readings[i].pending), readings[i].change);
        }
    }
}

}  // namespace
}  // namespace tavik_cli::wg_cmd
