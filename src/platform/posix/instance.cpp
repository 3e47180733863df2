#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/posix/unique_fd.h"

namespace dovan {

namespace {

using Steady = std::chrono::steady_clock;

bool socket_address(const std::filesystem::path& path, sockaddr_un& sa) {
    sa = {};
    sa.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, p.data(), p.size());
    return true;
}

int remaining_ms(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// ---- the lock ----

struct InstanceLock::Held {
    UniqueFd fd;
};

InstanceLock::InstanceLock() = default;
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        state_ = other.state_;
        held_ = std::move(other.held_);
        error_ = std::move(other.error_);
    }
    return *this;
}

void InstanceLock::release() { held_.reset(); }

InstanceLock InstanceLock::acquire(const std::filesystem::path& dir) {
    InstanceLock lock;
    const auto path = dir / kInstanceLockName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        lock.error_ = errno_text(errno);
        return lock;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        lock.state_ = State::Primary;
        lock.held_ = std::make_unique<Held>(Held{std::move(fd)});
    } else if (errno == EWOULDBLOCK) {
        lock.state_ = State::Taken;
    } else {
        lock.error_ = errno_text(errno);
    }
    return lock;
}

// ---- the server ----

namespace {

class UnixMessageServer final : public LocalMessageServer {
public:
    UnixMessageServer(UniqueFd listen_fd, UniqueFd wake_fd, std::filesystem::path path)
        : listen_fd_(std::move(listen_fd)), wake_fd_(std::move(wake_fd)), path_(std::move(path)) {}

    ~UnixMessageServer() override {
        listen_fd_.reset();
        wake_fd_.reset();
        ::unlink(path_.c_str());
    }

    std::optional<LocalMessage> next(const MessageLimits& limits) override {
        for (;;) {
            pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // A broken poll would spin; wait as a failed connect wait does, then retry.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            if (fds[1].revents != 0) return std::nullopt;
            if ((fds[0].revents & POLLIN) == 0) continue;
            UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client.valid()) continue;
            return read_client(client.get(), limits);
        }
    }

    void stop() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
    }

private:
    static LocalMessage read_client(int client, const MessageLimits& limits) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
            return {LocalMessage::Kind::OtherUser, {}};

        std::string bytes;
        std::vector<char> buf(limits.max_bytes + 1);
        const auto whole = Steady::now() + limits.whole;
        const auto window = Steady::now() + limits.first_byte;
        for (;;) {
            const int wait = bytes.empty() ? remaining_ms(window) : static_cast<int>(limits.gap.count());
            pollfd p{client, POLLIN, 0};
            const int ready = ::poll(&p, 1, std::min(wait, remaining_ms(whole)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = ::read(client, buf.data(), limits.max_bytes + 1 - bytes.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            bytes.append(buf.data(), static_cast<std::size_t>(n));
            if (bytes.size() > limits.max_bytes) return {LocalMessage::Kind::Oversized, {}};
        }
        if (bytes.empty()) return {LocalMessage::Kind::Empty, {}};
        return {LocalMessage::Kind::Message, std::move(bytes)};
    }

    UniqueFd listen_fd_;
    UniqueFd wake_fd_;
    std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<LocalMessageServer>> LocalMessageServer::listen(const std::filesystem::path& endpoint,
                                                                       bool replace_stale) {
    sockaddr_un sa;
    if (!socket_address(endpoint, sa)) return fail_text(format_text("套接字路径过长: {}", endpoint.string()));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail_text(errno_text(errno));
    if (replace_stale) ::unlink(endpoint.c_str());
    // Nobody but the owner may even connect; the peer check on each client is the second wall.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int bind_err = errno;
    ::umask(old_mask);
    if (bound != 0) return fail_text(errno_text(bind_err));
    if (::listen(fd.get(), 8) != 0) return fail_text(errno_text(errno));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        const int err = errno;
        ::unlink(endpoint.c_str());
        return fail_text(errno_text(err));
    }
    return std::unique_ptr<LocalMessageServer>(new UnixMessageServer(std::move(fd), std::move(wake), endpoint));
}

// ---- the client ----

LocalSend send_local_message(const std::filesystem::path& endpoint, std::string_view message) {
    sockaddr_un sa;
    if (!socket_address(endpoint, sa)) return LocalSend::Failed;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return LocalSend::NoServer;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return LocalSend::NoServer;
    std::size_t done = 0;
    while (done < message.size()) {
        const ssize_t n = ::send(fd.get(), message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done == message.size() ? LocalSend::Sent : LocalSend::Failed;
}

}  // namespace dovan
