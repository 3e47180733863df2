// Loopback-only socket helpers for the LAN tests. Every address here is in 127.0.0.0/8.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include "common/text.h"
#include "lan/net_address.h"
#include "platform/net.h"
#include "support/frames.h"

namespace dovan::test {

using net::IoWait;
using net::Socket;

// The system's words for the socket failures the tests expect by name.
#ifdef _WIN32
inline std::string reset_text() { return net::NetError(net::NetErrc::Other, WSAECONNRESET).text(); }
inline std::string in_use_text() { return net::NetError(net::NetErrc::Other, WSAEADDRINUSE).text(); }
#else
inline std::string reset_text() { return errno_text(ECONNRESET); }
inline std::string in_use_text() { return errno_text(EADDRINUSE); }
#endif

inline SocketAddress loopback_addr(std::uint16_t port, std::uint8_t last = 1) {
    return SocketAddress::ipv4(0x7F000000u | last, port);
}

// Polls until `pred` holds or `limit` passes; the reader thread works in real time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// From 127.0.0.`from`, so that tests can stand for several hosts on the network; 0 lets
// the system pick the source.
inline Socket tcp_connect_from(std::uint16_t port, std::uint8_t from) {
    auto s = Socket::tcp();
    if (!s) return Socket();
    if (from != 0 && !s->bind(loopback_addr(0, from).endpoint())) return Socket();
    if (!s->connect(loopback_addr(port).endpoint())) return Socket();
    return std::move(*s);
}

// Whether a datagram from a socket bound to 127.0.0.7 arrives from 127.0.0.7. Tests that
// stand for several hosts by their source address need it; wine 8 sends from 127.0.0.1
// whatever the socket is bound to.
inline bool udp_keeps_loopback_source() {
    auto rx = Socket::udp();
    auto tx = Socket::udp();
    if (!rx || !tx || !rx->bind(loopback_addr(0).endpoint()) || !tx->bind(loopback_addr(0, 7).endpoint())) return false;
    auto to = rx->local_endpoint();
    if (!to) return false;
    const std::uint8_t probe[1] = {0x5A};
    if (!tx->send_to(probe, *to, IoWait::Block)) return false;
    if (auto ready = rx->wait_readable(std::chrono::milliseconds(1000)); !ready || !*ready) return false;
    std::uint8_t buf[4];
    auto got = rx->recv_from(buf, IoWait::NoWait);
    return got && got->from && net::ip_text(*got->from) == "127.0.0.7";
}

inline Socket tcp_connect(std::uint16_t port) { return tcp_connect_from(port, 0); }

inline bool send_all(Socket& s, ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto r = s.send(bytes.subspan(sent), IoWait::Block);
        if (!r || *r == 0) return false;
        sent += *r;
    }
    return true;
}

// Reads exactly n bytes, or fewer when the stream ends or nothing comes for `limit`.
inline Bytes recv_n(Socket& s, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        auto ready = s.wait_readable(limit);
        if (!ready || !*ready) break;
        auto r = s.recv(std::span(out).subspan(got), IoWait::Block);
        if (!r || *r == 0) break;
        got += *r;
    }
    out.resize(got);
    return out;
}

// True when the peer hangs up within `limit`: an orderly close, or a reset when it closed
// with bytes still unread.
inline bool sees_hangup(Socket& s, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto ready = s.wait_readable(limit);
    if (!ready || !*ready) return false;
    std::uint8_t b = 0;
    auto r = s.recv(std::span(&b, 1), IoWait::Block);
    return r ? *r == 0 : r.error().text() == reset_text();
}

}  // namespace dovan::test
