// What the TCP channel's threads have left for the core, read without taking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lan/detail/tcp_shared.h"
#include "lan/tcp_channel.h"

namespace dovan {

class TcpProbe {
public:
    static std::size_t queued_frames(TcpChannel& ch) {
        TcpShared& sh = *ch.shared_;
        MutexLock lock(sh.queue_mu);
        return sh.queue.size();
    }
    static bool close_pending(TcpChannel& ch) {
        TcpShared& sh = *ch.shared_;
        MutexLock lock(sh.events_mu);
        return !sh.closed.empty();
    }
    // The newest accept the core has not taken yet.
    static std::optional<std::uint64_t> last_pending_accept(TcpChannel& ch) {
        TcpShared& sh = *ch.shared_;
        MutexLock lock(sh.events_mu);
        if (sh.accepted.empty()) return std::nullopt;
        return sh.accepted.back().conn;
    }
    static std::size_t connections(TcpChannel& ch) {
        TcpShared& sh = *ch.shared_;
        MutexLock lock(sh.conns_mu);
        return sh.conns.size();
    }
};

}  // namespace dovan
