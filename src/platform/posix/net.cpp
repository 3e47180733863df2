// The socket interface over POSIX sockets and getifaddrs.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/text.h"
#include "platform/sockaddr.h"

namespace dovan::net {

namespace {

using detail::family_of;
using detail::from_raw;
using detail::to_raw;

NetError error_of(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return NetError(NetErrc::WouldBlock, err);
    if (err == EINTR) return NetError(NetErrc::Interrupted, err);
    return NetError(NetErrc::Other, err);
}

Unexpected<NetError> last_error() { return fail(error_of(errno)); }

int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

int flags_of(IoWait wait) { return MSG_NOSIGNAL | (wait == IoWait::NoWait ? MSG_DONTWAIT : 0); }

NetResult<Socket> open_socket(IpFamily family, int type) {
    const int fd = ::socket(family_of(family), type | SOCK_CLOEXEC, 0);
    if (fd < 0) return last_error();
    return Socket(fd);
}

NetResult<bool> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    const auto ms = std::clamp<std::int64_t>(timeout.count(), 1, INT_MAX);
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r < 0) return last_error();
    return r > 0;
}

timeval to_timeval(Duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us <= 0) us = 1000;  // zero would mean "wait forever"
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::uint8_t prefix_of_mask(std::uint32_t mask) {
    std::uint8_t n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
    return n;
}

}  // namespace

std::optional<IpEndpoint> parse_ip(const std::string& literal, std::uint16_t port) {
    IpEndpoint e;
    e.port = port;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
        e.family = IpFamily::V4;
        std::memcpy(e.ip.data(), &v4, 4);
        return e;
    }
    if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
        e.family = IpFamily::V6;
        std::memcpy(e.ip.data(), &v6, 16);
        return e;
    }
    return std::nullopt;
}

std::string ip_text(const IpEndpoint& e) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (e.family == IpFamily::V4) {
        in_addr v4{};
        std::memcpy(&v4, e.ip.data(), 4);
        inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else if (e.family == IpFamily::V6) {
        in6_addr v6{};
        std::memcpy(&v6, e.ip.data(), 16);
        inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    return buf;
}

NetError NetError::would_block() { return NetError(NetErrc::WouldBlock, EAGAIN); }
NetError NetError::unsupported_family() { return NetError(NetErrc::Other, EAFNOSUPPORT); }

std::string NetError::text() const { return errno_text(os_code_); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

void Socket::reset() {
    if (handle_ != kNone) ::close(fd_of(*this));
    handle_ = kNone;
}

NetResult<Socket> Socket::tcp(IpFamily family) { return open_socket(family, SOCK_STREAM); }
NetResult<Socket> Socket::udp(IpFamily family) { return open_socket(family, SOCK_DGRAM); }

NetStatus Socket::bind(const IpEndpoint& local) {
    sockaddr_storage ss;
    const socklen_t len = to_raw(local, ss);
    if (::bind(fd_of(*this), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

NetStatus Socket::listen(int backlog) {
    if (::listen(fd_of(*this), backlog) != 0) return last_error();
    return {};
}

NetStatus Socket::connect(const IpEndpoint& to) {
    sockaddr_storage ss;
    const socklen_t len = to_raw(to, ss);
    if (::connect(fd_of(*this), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

NetResult<IpEndpoint> Socket::local_endpoint() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_of(*this), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_raw(ss, len).value_or(IpEndpoint{});
}

NetStatus Socket::set_nonblocking(bool on) {
    const int flags = ::fcntl(fd_of(*this), F_GETFL, 0);
    if (flags < 0) return last_error();
    const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd_of(*this), F_SETFL, want) != 0) return last_error();
    return {};
}

void Socket::set_reuse_address() {
    int one = 1;
    (void)::setsockopt(fd_of(*this), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void Socket::set_broadcast() {
    int one = 1;
    (void)::setsockopt(fd_of(*this), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

void Socket::set_no_delay() {
    int one = 1;
    (void)::setsockopt(fd_of(*this), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::set_timeouts(Duration receive, Duration send) {
    const timeval rcv = to_timeval(receive);
    (void)::setsockopt(fd_of(*this), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    const timeval snd = to_timeval(send);
    (void)::setsockopt(fd_of(*this), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

void Socket::set_reset_on_close() {
    linger lg{1, 0};
    (void)::setsockopt(fd_of(*this), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

NetResult<Accepted> Socket::accept() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(fd_of(*this), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) return last_error();
    Socket s(fd);
    auto peer = from_raw(ss, len);
    if (!peer) return fail(NetError::unsupported_family());
    return Accepted{std::move(s), *peer};
}

NetResult<Socket> Socket::duplicate() const {
    const int fd = ::fcntl(fd_of(*this), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_error();
    return Socket(fd);
}

NetResult<std::size_t> Socket::send(std::span<const std::uint8_t> bytes, IoWait wait) {
    const ssize_t r = ::send(fd_of(*this), bytes.data(), bytes.size(), flags_of(wait));
    if (r < 0) return last_error();
    return static_cast<std::size_t>(r);
}

NetResult<std::size_t> Socket::recv(std::span<std::uint8_t> into, IoWait wait) {
    const ssize_t r = ::recv(fd_of(*this), into.data(), into.size(), flags_of(wait) & ~MSG_NOSIGNAL);
    if (r < 0) return last_error();
    return static_cast<std::size_t>(r);
}

NetResult<std::size_t> Socket::send_to(std::span<const std::uint8_t> datagram, const IpEndpoint& to,
                                       IoWait wait) {
    sockaddr_storage ss;
    const socklen_t len = to_raw(to, ss);
    const ssize_t r = ::sendto(fd_of(*this), datagram.data(), datagram.size(), flags_of(wait),
                               reinterpret_cast<const sockaddr*>(&ss), len);
    if (r < 0) return last_error();
    return static_cast<std::size_t>(r);
}

NetResult<Datagram> Socket::recv_from(std::span<std::uint8_t> into, IoWait wait) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t r = ::recvfrom(fd_of(*this), into.data(), into.size(), flags_of(wait) & ~MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&ss), &len);
    if (r < 0) return last_error();
    return Datagram{static_cast<std::size_t>(r), from_raw(ss, len)};
}

void Socket::shutdown_both() { ::shutdown(fd_of(*this), SHUT_RDWR); }

NetStatus Socket::shutdown_write() {
    if (::shutdown(fd_of(*this), SHUT_WR) != 0) return last_error();
    return {};
}

NetResult<bool> Socket::wait_readable(std::chrono::milliseconds timeout) const {
    return wait_for(fd_of(*this), POLLIN, timeout);
}

NetResult<bool> Socket::wait_writable(std::chrono::milliseconds timeout) const {
    return wait_for(fd_of(*this), POLLOUT, timeout);
}

std::vector<AdapterAddress> system_adapter_addresses() {
    std::vector<AdapterAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        AdapterAddress a;
        a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
            a.prefix_len = prefix_of_mask(
                ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr));
        }
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace dovan::net
