#include "lan/net_address.h"

#include <algorithm>

#include "common/text.h"

namespace dovan {

using net::IpFamily;

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_ip, std::uint16_t port) {
    net::IpEndpoint e;
    e.family = IpFamily::V4;
    e.port = port;
    for (int i = 0; i < 4; ++i) e.ip[i] = static_cast<std::uint8_t>(host_order_ip >> (24 - 8 * i));
    return SocketAddress(e);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text, std::uint16_t default_port) {
    std::string host;
    std::uint16_t port = default_port;
    auto parse_port = [&](std::string_view p) -> bool {
        if (p.empty() || p.size() > 5) return false;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 65535) return false;
        port = static_cast<std::uint16_t>(v);
        return true;
    };
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !parse_port(rest.substr(1))) return std::nullopt;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        auto colon = text.find(':');
        host = std::string(text.substr(0, colon));
        if (!parse_port(text.substr(colon + 1))) return std::nullopt;
    } else {
        host = std::string(text);
    }
    auto endpoint = net::parse_ip(host, port);
    if (!endpoint) return std::nullopt;
    return SocketAddress(*endpoint);
}

std::uint16_t SocketAddress::port() const {
    return family() == IpFamily::None ? 0 : endpoint_.port;
}

std::uint32_t SocketAddress::ipv4_host() const {
    if (family() != IpFamily::V4) return 0;
    const auto& b = endpoint_.ip;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

bool SocketAddress::is_loopback() const {
    if (family() == IpFamily::V4) return (ipv4_host() >> 24) == 127;
    if (family() == IpFamily::V6) {
        const auto& b = endpoint_.ip;
        return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
    }
    return false;
}

std::string SocketAddress::ip_text() const { return net::ip_text(endpoint_); }

std::string SocketAddress::text() const {
    if (family() == IpFamily::V6) return format_text("[{}]:{}", ip_text(), port());
    return format_text("{}:{}", ip_text(), port());
}

bool SocketAddress::same_ip(const SocketAddress& other) const {
    if (family() != other.family()) return false;
    if (family() == IpFamily::V4) return ipv4_host() == other.ipv4_host();
    if (family() == IpFamily::V6) return endpoint_.ip == other.endpoint_.ip;
    return false;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    return same_ip(other) && port() == other.port();
}

std::string ipv4_text(std::uint32_t host_order_ip) {
    return format_text("{}.{}.{}.{}", host_order_ip >> 24, (host_order_ip >> 16) & 0xFF,
                       (host_order_ip >> 8) & 0xFF, host_order_ip & 0xFF);
}

}  // namespace dovan
