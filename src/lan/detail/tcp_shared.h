// What the TCP channel's threads and the core share. Only tcp_channel.cpp and the tests'
// probe include this. Each lock guards one member group; no code path holds two of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "lan/tcp_channel.h"
#include "platform/net.h"

namespace dovan {

struct TcpShared {
    TcpShared(const TcpChannelOptions& o, const Clock& c) : options(o), clock(&c) {}

    const TcpChannelOptions options;

    // The core's clock until the channel stops: the threads outlive the channel for a
    // moment, and the clock need not. Nothing once it has gone.
    std::optional<Instant> now() DOVAN_EXCLUDES(clock_mu) {
        MutexLock lock(clock_mu);
        if (clock == nullptr) return std::nullopt;
        return clock->now();
    }
    void forget_clock() DOVAN_EXCLUDES(clock_mu) {
        MutexLock lock(clock_mu);
        clock = nullptr;
    }
    Mutex clock_mu;
    const Clock* clock DOVAN_GUARDED_BY(clock_mu);

    struct Connection {
        std::uint64_t id = 0;
        // Shared with a write in progress, so dropping the connection never closes the
        // socket under the writer (where its handle could already name another one).
        std::shared_ptr<net::Socket> write_socket;
        SocketAddress peer;
        Instant accepted_at{};
        bool bound = false;
    };
    // The connections being served, oldest first; at most TCP_MAX_CONNECTIONS, at most
    // one of them bound. A connection leaves it when its reader ends or the core drops it.
    Mutex conns_mu;
    std::vector<Connection> conns DOVAN_GUARDED_BY(conns_mu);

    Mutex queue_mu;
    std::deque<TcpFrame> queue DOVAN_GUARDED_BY(queue_mu);
    std::size_t queued_bytes DOVAN_GUARDED_BY(queue_mu) = 0;

    // Stand-in for wait-on-address: the word changes on every wake, so a wake that lands
    // between the reader's look at the queue and its wait is not lost.
    Mutex wake_mu;
    CondVar wake_cv;
    std::atomic<std::uint32_t> wake_word{0};

    // Frames for connection `out_conn`, the one in the writer's hands counted until sent.
    // The first failure stays until the connection changes; the frames behind it go.
    Mutex out_mu;
    CondVar out_cv;
    std::deque<Bytes> out DOVAN_GUARDED_BY(out_mu);
    std::size_t out_bytes DOVAN_GUARDED_BY(out_mu) = 0;
    std::uint64_t out_conn DOVAN_GUARDED_BY(out_mu) = 0;
    std::optional<std::string> write_failure DOVAN_GUARDED_BY(out_mu);

    // Accepts and ends not yet taken by the core, each in its order. A connection that
    // ends before the core took its accept takes the accept back and posts no end, so
    // neither list outgrows the connections the core knows plus those being served.
    Mutex events_mu;
    std::deque<TcpAccepted> accepted DOVAN_GUARDED_BY(events_mu);
    std::deque<TcpClosed> closed DOVAN_GUARDED_BY(events_mu);

    std::atomic<bool> running{true};
};

}  // namespace dovan
