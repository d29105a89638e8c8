#pragma once
// Whether the WireGuard tunnel can send for lack of keys, told once each way: when it has had no keys for
// longer than WireGuard's handshake retry time, and when a handshake completes again. The engine drops
// what it cannot send without a word per packet, and a tunnel that is dark for a minute (its rekey
// unanswered behind a queue, its keys expired) must not look healthy in the log. I/O-free: the runner's
// timer pump feeds it a reading of the tunnel each second.

#include <chrono>
#include <optional>

namespace tavik_cli::wg_cmd {

class KeyWatch {
  public:
    enum class Change { None, Dark, Back };

    // A reading: whether the tunnel has keys it may send with now, and how long its handshake in flight
    // has gone unanswered (none in flight: nullopt). Dark once, when there are no usable keys and the
    // handshake has been unanswered for the retry time (5 s) or longer; Back once, when keys are there
    // again after that.
    Change observe(bool has_keys, std::optional<std::chrono::nanoseconds> handshake_pending);

  private:
    bool dark_ = false;
};

}  // namespace tavik_cli::wg_cmd
