// Socket addresses shared by the TCP channel and UDP discovery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "protocol/product.h"

namespace dovan {

// An IPv4 or IPv6 socket address.
class SocketAddress {
public:
    SocketAddress() = default;
    explicit SocketAddress(const net::IpEndpoint& endpoint) : endpoint_(endpoint) {}
    static SocketAddress ipv4(std::uint32_t host_order_ip, std::uint16_t port);
    // "a.b.c.d:port", "[v6]:port" or a bare IP (which then takes `default_port`).
    static std::optional<SocketAddress> parse(std::string_view text,
                                              std::uint16_t default_port = kLanPort);

    net::IpFamily family() const { return endpoint_.family; }
    bool is_ipv4() const { return family() == net::IpFamily::V4; }
    std::uint16_t port() const;
    // Host byte order; 0 when this is not IPv4.
    std::uint32_t ipv4_host() const;
    // Loopback: 127.0.0.0/8 or ::1.
    bool is_loopback() const;
    // IP address alone, without the port.
    std::string ip_text() const;
    // ip:port, with IPv6 in brackets.
    std::string text() const;
    bool same_ip(const SocketAddress& other) const;

    const net::IpEndpoint& endpoint() const { return endpoint_; }

    bool operator==(const SocketAddress& other) const;

private:
    net::IpEndpoint endpoint_;
};

// Dotted form of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t host_order_ip);

}  // namespace dovan
