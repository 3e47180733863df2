#include "platform/sim/unix_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/sim_wire.h"

namespace dovan::sim {

bool unix_transport_available() { return true; }

namespace unix_sockets {
namespace {

bool fill_address(sockaddr_un& sa, const std::string& path) {
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string os_failure(const char* what) { return std::string(what) + ": " + errno_text(errno); }

bool poll_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // An error is "readable": the read that follows reports it.
    return n != 0;
}

class FdStream final : public Stream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    ~FdStream() override { ::close(fd_); }
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    std::optional<std::size_t> read_some(std::span<std::uint8_t> into) override {
        for (;;) {
            const ssize_t r = ::read(fd_, into.data(), into.size());
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) return std::nullopt;
        }
    }
    Status write_all(ByteView data) override {
        const std::uint8_t* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                left -= static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else {
                return fail_text(errno_text(w < 0 ? errno : EPIPE));
            }
        }
        return {};
    }
    bool wait_readable(std::chrono::milliseconds timeout) override { return poll_readable(fd_, timeout); }
    void set_receive_timeout(std::chrono::milliseconds timeout) override {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

class SocketListener final : public Listener {
public:
    SocketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~SocketListener() override {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    std::unique_ptr<Stream> accept(std::chrono::milliseconds timeout) override {
        if (!poll_readable(fd_, timeout)) return nullptr;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return nullptr;
        return std::make_unique<FdStream>(c);
    }

private:
    int fd_;
    std::string path_;
};

class SocketAir final : public AirReceiver {
public:
    SocketAir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~SocketAir() override {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    SocketAir(const SocketAir&) = delete;
    SocketAir& operator=(const SocketAir&) = delete;

    std::optional<std::size_t> receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) override {
        if (!poll_readable(fd_, timeout)) return std::nullopt;
        const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace

Result<std::unique_ptr<AirReceiver>> open_air(const std::string& folder) {
    const std::string path = air_path(folder);
    sockaddr_un sa;
    if (!fill_address(sa, path)) return fail_text("模拟射频路径过长: " + path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_text(os_failure("创建扫描套接字失败"));
    ::unlink(path.c_str());  // a stale socket from an earlier run
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        auto e = os_failure("绑定扫描套接字失败");
        ::close(fd);
        return fail_text(e);
    }
    return std::unique_ptr<AirReceiver>(std::make_unique<SocketAir>(fd, path));
}

bool send_air(const std::string& folder, std::string_view datagram) {
    sockaddr_un sa;
    if (!fill_address(sa, air_path(folder))) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                             sizeof sa) == static_cast<ssize_t>(datagram.size());
    ::close(fd);
    return ok;
}

Result<std::unique_ptr<Listener>> listen_gatt(const std::string& folder, std::uint64_t address) {
    const std::string path = gatt_path(folder, address);
    sockaddr_un sa;
    if (!fill_address(sa, path)) return fail_text("模拟射频路径过长: " + path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_text(std::string("socket: ") + errno_text(errno));
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
        std::string e = std::string("bind/listen: ") + errno_text(errno);
        ::close(fd);
        return fail_text(e);
    }
    return std::unique_ptr<Listener>(std::make_unique<SocketListener>(fd, path));
}

Result<std::unique_ptr<Stream>> dial_gatt(const std::string& folder, std::uint64_t address) {
    const std::string path = gatt_path(folder, address);
    sockaddr_un sa;
    if (!fill_address(sa, path)) return fail_text("模拟射频路径过长: " + path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_text(os_failure("创建 GATT 套接字失败"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        auto e = os_failure("设备不可达");
        ::close(fd);
        return fail_text(e);
    }
    return std::unique_ptr<Stream>(std::make_unique<FdStream>(fd));
}

}  // namespace unix_sockets
}  // namespace dovan::sim
