/*
 * Keeps one bit of state, dark_, which records that Dark was returned, so a lasting condition is
 * reported on its first reading only.
 */
#include "cli/key_watch.hpp"

#include "wireguard/timers.hpp"

namespace tavik_cli::wg_cmd {

KeyWatch::Change KeyWatch::observe(bool has_keys, std::optional<std::chrono::nanoseconds> handshake_pending) {
    if (dark_) {
        if (!has_keys) return Change::None;
        dark_ = false;
        return Change::Back;
    }
    // A wait of exactly the retry time already counts as dark.
    if (has_keys || !handshake_pending || *handshake_pending < tavik_wireguard::timers::kRekeyTimeout)
        return Change::None;
    dark_ = true;
    return Change::Dark;
}

}  // namespace tavik_cli::wg_cmd
