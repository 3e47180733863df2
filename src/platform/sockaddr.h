// Endpoints to and from the socket API's address structures, which POSIX and Winsock lay out
// alike. Only the two socket implementations include it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "platform/net.h"

namespace dovan::net::detail {

inline int family_of(IpFamily f) {
    if (f == IpFamily::V4) return AF_INET;
    if (f == IpFamily::V6) return AF_INET6;
    return AF_UNSPEC;
}

// An endpoint of no known family gives length 0, which the call then refuses as it would
// any empty address.
inline socklen_t to_raw(const IpEndpoint& e, sockaddr_storage& ss) {
    ss = {};
    if (e.family == IpFamily::V4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(e.port);
        std::memcpy(&sin->sin_addr, e.ip.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (e.family == IpFamily::V6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(e.port);
        std::memcpy(&sin6->sin6_addr, e.ip.data(), 16);
        sin6->sin6_scope_id = e.scope_id;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

inline std::optional<IpEndpoint> from_raw(const sockaddr_storage& ss, socklen_t len) {
    IpEndpoint e;
    if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        e.family = IpFamily::V4;
        e.port = ntohs(sin->sin_port);
        std::memcpy(e.ip.data(), &sin->sin_addr, 4);
        return e;
    }
    if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        e.family = IpFamily::V6;
        e.port = ntohs(sin6->sin6_port);
        std::memcpy(e.ip.data(), &sin6->sin6_addr, 16);
        e.scope_id = sin6->sin6_scope_id;
        return e;
    }
    return std::nullopt;
}

}  // namespace dovan::net::detail
