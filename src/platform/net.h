// Sockets for the LAN side: an owned handle, TCP and UDP over IPv4 and IPv6, waits with a
// time-out, IP literals and the adapter list. Errors carry what the caller acts on (would
// block, interrupted) and the system's own message, so nothing above this file reads errno
// or its Winsock counterpart.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/clock.h"

namespace dovan::net {

enum class IpFamily : std::uint8_t { None, V4, V6 };

struct IpEndpoint {
    IpFamily family = IpFamily::None;
    // Network byte order; IPv4 uses the first four bytes.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    // IPv6 only: the interface a link-local address belongs to.
    std::uint32_t scope_id = 0;
};

// An IPv4 dotted quad or an IPv6 literal (tried in that order), with `port`.
std::optional<IpEndpoint> parse_ip(const std::string& literal, std::uint16_t port);
// The address alone in its usual form; empty for IpFamily::None.
std::string ip_text(const IpEndpoint& endpoint);

enum class NetErrc : std::uint8_t { WouldBlock, Interrupted, Other };

class NetError {
public:
    NetError() = default;
    NetError(NetErrc kind, int os_code) : kind_(kind), os_code_(os_code) {}
    // What a non-blocking call reports when it cannot go on now; also the text of a send
    // that waited its whole time-out.
    static NetError would_block();
    // A peer address of a family this code does not speak.
    static NetError unsupported_family();

    bool is(NetErrc kind) const { return kind_ == kind; }
    // The system's message, exactly as it words it.
    std::string text() const;

private:
    NetErrc kind_ = NetErrc::Other;
    int os_code_ = 0;
};

template <class T>
using NetResult = Result<T, NetError>;
using NetStatus = Result<void, NetError>;

// Non-blocking calls return at once with NetErrc::WouldBlock instead of waiting.
enum class IoWait : std::uint8_t { Block, NoWait };

struct Accepted;
struct Datagram;

// One socket with one owner, closed when dropped. Sending never raises a signal.
class Socket {
public:
    Socket() = default;
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    static NetResult<Socket> tcp(IpFamily family = IpFamily::V4);
    static NetResult<Socket> udp(IpFamily family = IpFamily::V4);

    bool valid() const { return handle_ != kNone; }
    void reset();

    NetStatus bind(const IpEndpoint& local);
    NetStatus listen(int backlog);
    NetStatus connect(const IpEndpoint& to);
    // Family None when the system reports a family this code does not speak.
    NetResult<IpEndpoint> local_endpoint() const;
    NetStatus set_nonblocking(bool on);
    // Options whose failure changes nothing the caller could act on.
    void set_reuse_address();
    void set_broadcast();
    void set_no_delay();
    void set_timeouts(Duration receive, Duration send);
    // The next close resets the connection instead of ending it in order.
    void set_reset_on_close();

    // A connection waiting on a listener; unsupported_family() for a peer this code does
    // not speak, whose connection is then closed.
    NetResult<Accepted> accept();
    // A second handle to the same socket, closed on its own.
    NetResult<Socket> duplicate() const;

    // Bytes sent, possibly fewer than given.
    NetResult<std::size_t> send(std::span<const std::uint8_t> bytes, IoWait wait);
    // Bytes received; 0 when the peer ended the stream.
    NetResult<std::size_t> recv(std::span<std::uint8_t> into, IoWait wait);
    NetResult<std::size_t> send_to(std::span<const std::uint8_t> datagram, const IpEndpoint& to,
                                   IoWait wait);
    NetResult<Datagram> recv_from(std::span<std::uint8_t> into, IoWait wait);

    // Ends both directions, so a thread blocked on the socket returns at once.
    void shutdown_both();
    NetStatus shutdown_write();

    // Waits at most `timeout` (at least 1 ms) until the socket can be read, or written;
    // false when the time ran out. Readable includes an ended stream and a pending error.
    NetResult<bool> wait_readable(std::chrono::milliseconds timeout) const;
    NetResult<bool> wait_writable(std::chrono::milliseconds timeout) const;

    // For the backend alone.
    using Native = std::intptr_t;
    explicit Socket(Native handle) : handle_(handle) {}
    Native native() const { return handle_; }

private:
    static constexpr Native kNone = -1;
    Native handle_ = kNone;
};

struct Accepted {
    Socket socket;
    IpEndpoint peer;
};

struct Datagram {
    std::size_t size = 0;
    // None when the sender's family is one this code does not speak.
    std::optional<IpEndpoint> from;
};

// One IPv4 unicast address of a local adapter, as the operating system reports it.
struct AdapterAddress {
    std::uint32_t ipv4 = 0;  // host byte order
    std::uint8_t prefix_len = 0;
    // False when the OS handed over a truncated socket address.
    bool full_size = true;
};

// The machine's IPv4 adapter addresses; empty on any failure.
std::vector<AdapterAddress> system_adapter_addresses();

}  // namespace dovan::net
