/*
 * Measures how far apart two words are and uses that to pick a suggestion from a list of
 * candidates. nearest calls edit_distance once for each candidate and keeps the smallest distance
 * within a limit that grows with the word length.
 */
#include "cli/suggest.hpp"

#include <algorithm>
#include <vector>

namespace tavik_cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment over three rolling rows.
    std::vector<std::size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // Two swapped neighbours cost one edit, not two substitutions: "porbe" and "probe" are
            // 1 apart.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cur[j] = std::min(cur[j], prev2[j - 2] + 1);
        }
        // The finished row ends up in prev, so the return below also holds for an empty a.
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::optional<std::string> nearest(std::string_view word, std::span<const std::string> candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string& c : candidates) {
        const std::size_t d = edit_distance(word, c);
        const std::size_t allowed = std::max<std::size_t>(1, std::max(word.size(), c.size()) / 3);
        // An exact match is skipped too. Five letters allow 1 edit, six allow 2.
        if (d == 0 || d > allowed) continue;
        if (!best || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace tavik_cli
