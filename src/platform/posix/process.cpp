#include "platform/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace dovan {

namespace {

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

class SignalWatch final : public QuitRequests::Watch {
public:
    SignalWatch(int signals, UniqueFd wake, std::function<void(QuitReason)> on_quit)
        : signals_(signals), wake_(std::move(wake)), on_quit_(std::move(on_quit)) {}

    ~SignalWatch() override {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    void start() {
        thread_ = std::thread([this] { run(); });
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            signalfd_siginfo info{};
            const auto n = ::read(signals_, &info, sizeof info);
            on_quit_(n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM ? QuitReason::Terminate
                                                                                         : QuitReason::Interrupt);
        }
    }

    const int signals_;
    const UniqueFd wake_;
    const std::function<void(QuitReason)> on_quit_;
    std::thread thread_;
};

}  // namespace

struct QuitRequests::Source {
    UniqueFd signals;
};

QuitRequests::QuitRequests() : source_(std::make_unique<Source>()) {
    const sigset_t set = quit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    source_->signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

QuitRequests::~QuitRequests() = default;

std::unique_ptr<QuitRequests::Watch> QuitRequests::watch(std::function<void(QuitReason)> on_quit) {
    const int signals = source_->signals.get();
    if (signals < 0) return nullptr;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return nullptr;
    auto w = std::make_unique<SignalWatch>(signals, std::move(wake), std::move(on_quit));
    try {
        w->start();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return w;
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<std::filesystem::path> current_program() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

bool can_run(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string replace_process(const std::filesystem::path& program, char** argv) {
    ::execv(program.c_str(), argv);
    return errno_text(errno);
}

Status start_detached_self(std::vector<std::string> args) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return fail_text("posix_spawnattr_init");
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string exe = "/proc/self/exe";
    // posix_spawn takes non-const strings: these copies are the ones it gets.
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return fail_text(errno_text(err));
    return {};
}

}  // namespace dovan
