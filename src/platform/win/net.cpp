// The socket interface over Winsock 2 and GetAdaptersAddresses.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/sockaddr.h"
#include "platform/win/wide.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace dovan::net {

namespace {

using detail::family_of;
using detail::from_raw;
using detail::to_raw;

// Winsock is started once for the process, by whichever thread first needs it, and left
// running until the process ends.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        (void)WSAStartup(MAKEWORD(2, 2), &data);
    });
}

NetError error_of(int err) {
    // A blocking call that ran out its time-out reports it as a non-blocking one would.
    if (err == WSAEWOULDBLOCK || err == WSAETIMEDOUT) return NetError(NetErrc::WouldBlock, err);
    if (err == WSAEINTR) return NetError(NetErrc::Interrupted, err);
    return NetError(NetErrc::Other, err);
}

Unexpected<NetError> last_error() { return fail(error_of(WSAGetLastError())); }

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.native()); }

NetResult<Socket> open_socket(IpFamily family, int type, int protocol) {
    start_winsock();
    // Not inherited: a program this one starts must not keep a connection open.
    const SOCKET s = WSASocketW(family_of(family), type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return last_error();
    return Socket(static_cast<Socket::Native>(s));
}

NetResult<bool> wait_for(SOCKET s, short events, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const auto ms = std::clamp<std::int64_t>(timeout.count(), 1, INT_MAX);
    const int r = WSAPoll(&p, 1, static_cast<INT>(ms));
    if (r == SOCKET_ERROR) return last_error();
    return r > 0;
}

// Windows has no per-call "don't wait": a call that must not wait first asks whether it
// could go on now. Only the socket's own reader and writer use it, so what was ready stays
// ready for the call that follows.
NetStatus ready_now(SOCKET s, short events, IoWait wait) {
    if (wait == IoWait::Block) return {};
    auto ready = wait_for(s, events, std::chrono::milliseconds(0));
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(NetError::would_block());
    return {};
}

DWORD timeout_ms(Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Zero would mean "wait forever".
    return static_cast<DWORD>(std::clamp<std::int64_t>(ms, 1, INT_MAX));
}

int len_of(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

void set_flag(SOCKET s, int level, int name) {
    const BOOL one = TRUE;
    (void)setsockopt(s, level, name, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

std::optional<IpEndpoint> parse_ip(const std::string& literal, std::uint16_t port) {
    start_winsock();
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
    start_winsock();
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

NetError NetError::would_block() { return NetError(NetErrc::WouldBlock, WSAEWOULDBLOCK); }
NetError NetError::unsupported_family() { return NetError(NetErrc::Other, WSAEAFNOSUPPORT); }

std::string NetError::text() const { return win::win_error_text(static_cast<unsigned long>(os_code_)); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

void Socket::reset() {
    if (handle_ != kNone) closesocket(sock_of(*this));
    handle_ = kNone;
}

NetResult<Socket> Socket::tcp(IpFamily family) { return open_socket(family, SOCK_STREAM, IPPROTO_TCP); }
NetResult<Socket> Socket::udp(IpFamily family) {
    auto s = open_socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return s;
    // An ICMP "port unreachable" for one datagram sent must not fail the next receive.
    BOOL report = FALSE;
    DWORD got = 0;
    (void)WSAIoctl(sock_of(*s), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
    return s;
}

NetStatus Socket::bind(const IpEndpoint& local) {
    sockaddr_storage ss;
    const int len = to_raw(local, ss);
    if (::bind(sock_of(*this), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

NetStatus Socket::listen(int backlog) {
    if (::listen(sock_of(*this), backlog) != 0) return last_error();
    return {};
}

NetStatus Socket::connect(const IpEndpoint& to) {
    sockaddr_storage ss;
    const int len = to_raw(to, ss);
    if (::connect(sock_of(*this), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

NetResult<IpEndpoint> Socket::local_endpoint() const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(sock_of(*this), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_raw(ss, len).value_or(IpEndpoint{});
}

NetStatus Socket::set_nonblocking(bool on) {
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(sock_of(*this), FIONBIO, &mode) != 0) return last_error();
    return {};
}

void Socket::set_reuse_address() {
    // What a POSIX system means by it (a restart binds past old connections, nobody shares a
    // listening port) is Windows' default plus exclusive use: SO_REUSEADDR here would let a
    // second listener take the port over.
    int type = 0;
    int len = sizeof type;
    if (getsockopt(sock_of(*this), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 &&
        type == SOCK_STREAM) {
        set_flag(sock_of(*this), SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
    } else {
        set_flag(sock_of(*this), SOL_SOCKET, SO_REUSEADDR);
    }
}

void Socket::set_broadcast() { set_flag(sock_of(*this), SOL_SOCKET, SO_BROADCAST); }

void Socket::set_no_delay() { set_flag(sock_of(*this), IPPROTO_TCP, TCP_NODELAY); }

void Socket::set_timeouts(Duration receive, Duration send) {
    const DWORD rcv = timeout_ms(receive);
    (void)setsockopt(sock_of(*this), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv), sizeof rcv);
    const DWORD snd = timeout_ms(send);
    (void)setsockopt(sock_of(*this), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&snd), sizeof snd);
}

void Socket::set_reset_on_close() {
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    (void)setsockopt(sock_of(*this), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

NetResult<Accepted> Socket::accept() {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const SOCKET s = ::accept(sock_of(*this), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) return last_error();
    Socket accepted(static_cast<Native>(s));
    // A connection taken from a non-blocking listener is non-blocking here; it starts out
    // blocking as it does on POSIX.
    (void)accepted.set_nonblocking(false);
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    auto peer = from_raw(ss, len);
    if (!peer) return fail(NetError::unsupported_family());
    return Accepted{std::move(accepted), *peer};
}

NetResult<Socket> Socket::duplicate() const {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(sock_of(*this), GetCurrentProcessId(), &info) == 0) {
        const SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s != INVALID_SOCKET) return Socket(static_cast<Native>(s));
    }
    // Where the provider cannot duplicate, the socket is a handle the system can.
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (DuplicateHandle(self, reinterpret_cast<HANDLE>(sock_of(*this)), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return Socket(reinterpret_cast<Native>(copy));
    return last_error();
}

NetResult<std::size_t> Socket::send(std::span<const std::uint8_t> bytes, IoWait wait) {
    if (auto ready = ready_now(sock_of(*this), POLLWRNORM, wait); !ready) return fail(ready.error());
    const int r = ::send(sock_of(*this), reinterpret_cast<const char*>(bytes.data()), len_of(bytes.size()), 0);
    if (r == SOCKET_ERROR) return last_error();
    return static_cast<std::size_t>(r);
}

NetResult<std::size_t> Socket::recv(std::span<std::uint8_t> into, IoWait wait) {
    if (auto ready = ready_now(sock_of(*this), POLLRDNORM, wait); !ready) return fail(ready.error());
    const int r = ::recv(sock_of(*this), reinterpret_cast<char*>(into.data()), len_of(into.size()), 0);
    if (r == SOCKET_ERROR) return last_error();
    return static_cast<std::size_t>(r);
}

NetResult<std::size_t> Socket::send_to(std::span<const std::uint8_t> datagram, const IpEndpoint& to, IoWait wait) {
    if (auto ready = ready_now(sock_of(*this), POLLWRNORM, wait); !ready) return fail(ready.error());
    sockaddr_storage ss;
    const int len = to_raw(to, ss);
    const int r = ::sendto(sock_of(*this), reinterpret_cast<const char*>(datagram.data()), len_of(datagram.size()), 0,
                           reinterpret_cast<const sockaddr*>(&ss), len);
    if (r == SOCKET_ERROR) return last_error();
    return static_cast<std::size_t>(r);
}

NetResult<Datagram> Socket::recv_from(std::span<std::uint8_t> into, IoWait wait) {
    if (auto ready = ready_now(sock_of(*this), POLLRDNORM, wait); !ready) return fail(ready.error());
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int r = ::recvfrom(sock_of(*this), reinterpret_cast<char*>(into.data()), len_of(into.size()), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
    if (r == SOCKET_ERROR) {
        // A datagram larger than the buffer arrives cut, as on POSIX; and an ICMP "port
        // unreachable" for an earlier send is not this receive's failure where the socket
        // could not be told so.
        const int err = WSAGetLastError();
        if (err == WSAEMSGSIZE) return Datagram{into.size(), from_raw(ss, len)};
        if (err == WSAECONNRESET) return fail(NetError::would_block());
        return fail(error_of(err));
    }
    return Datagram{static_cast<std::size_t>(r), from_raw(ss, len)};
}

void Socket::shutdown_both() { ::shutdown(sock_of(*this), SD_BOTH); }

NetStatus Socket::shutdown_write() {
    if (::shutdown(sock_of(*this), SD_SEND) != 0) return last_error();
    return {};
}

NetResult<bool> Socket::wait_readable(std::chrono::milliseconds timeout) const {
    return wait_for(sock_of(*this), POLLRDNORM, timeout);
}

NetResult<bool> Socket::wait_writable(std::chrono::milliseconds timeout) const {
    return wait_for(sock_of(*this), POLLWRNORM, timeout);
}

std::vector<AdapterAddress> system_adapter_addresses() {
    std::vector<AdapterAddress> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.assign(size, 0);
        r = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (r != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
        // A disconnected adapter keeps its configured addresses here; nothing is reachable
        // through it.
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            AdapterAddress addr;
            addr.full_size = u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in));
            if (addr.full_size) addr.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            addr.prefix_len = static_cast<std::uint8_t>(std::min<ULONG>(u->OnLinkPrefixLength, 32));
            out.push_back(addr);
        }
    }
    return out;
}

}  // namespace dovan::net
