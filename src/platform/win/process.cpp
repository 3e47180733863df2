#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/process.h"
#include "platform/win/wide.h"

namespace dovan {

namespace {

// The console's control events arrive on a thread the system makes, one process-wide
// handler for all of them; they queue here for the watch.
struct Requests {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<QuitReason> queue;
    bool watching = false;
    bool handled = false;  // set once a watch's callback returned for a close request
};

Requests& requests() {
    static Requests* r = new Requests;  // outlives every thread that may still call in
    return *r;
}

BOOL WINAPI on_console_event(DWORD event) {
    const QuitReason reason = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? QuitReason::Interrupt
                                                                                : QuitReason::Terminate;
    auto& r = requests();
    std::unique_lock lock(r.mu);
    if (reason == QuitReason::Terminate) r.handled = false;
    r.queue.push_back(reason);
    r.cv.notify_all();
    if (reason == QuitReason::Terminate && r.watching) {
        // Windows ends the process once this returns from a close, logoff or shutdown: give
        // the program the few seconds the system allows to shut down in order.
        r.cv.wait_for(lock, std::chrono::milliseconds(4500), [&] { return r.handled || !r.watching; });
    }
    return TRUE;
}

class ConsoleWatch final : public QuitRequests::Watch {
public:
    explicit ConsoleWatch(std::function<void(QuitReason)> on_quit) : on_quit_(std::move(on_quit)) {}
    ~ConsoleWatch() override {
        auto& r = requests();
        {
            std::lock_guard lock(r.mu);
            stopping_ = true;
            r.watching = false;
            r.cv.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }
    ConsoleWatch(const ConsoleWatch&) = delete;
    ConsoleWatch& operator=(const ConsoleWatch&) = delete;

    void start() {
        {
            auto& r = requests();
            std::lock_guard lock(r.mu);
            r.watching = true;
        }
        thread_ = std::thread([this] { run(); });
    }

private:
    void run() {
        auto& r = requests();
        std::unique_lock lock(r.mu);
        for (;;) {
            r.cv.wait(lock, [&] { return stopping_ || !r.queue.empty(); });
            if (stopping_) return;
            const QuitReason reason = r.queue.front();
            r.queue.pop_front();
            lock.unlock();
            on_quit_(reason);
            lock.lock();
            if (reason == QuitReason::Terminate) {
                r.handled = true;
                r.cv.notify_all();
            }
        }
    }

    const std::function<void(QuitReason)> on_quit_;
    bool stopping_ = false;  // under requests().mu
    std::thread thread_;
};

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line;
    win::append_argument(line, program.native());
    for (const auto& a : args) win::append_argument(line, win::widen(a));
    return line;
}

}  // namespace

struct QuitRequests::Source {
    bool installed = false;
};

QuitRequests::QuitRequests() : source_(std::make_unique<Source>()) {
    source_->installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

QuitRequests::~QuitRequests() {
    if (source_->installed) SetConsoleCtrlHandler(on_console_event, FALSE);
}

std::unique_ptr<QuitRequests::Watch> QuitRequests::watch(std::function<void(QuitReason)> on_quit) {
    if (!source_->installed) return nullptr;
    auto w = std::make_unique<ConsoleWatch>(std::move(on_quit));
    try {
        w->start();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return w;
}

// Windows has no SIGPIPE: a write to a closed socket or pipe fails with an error.
void ignore_broken_pipes() {}

std::optional<std::filesystem::path> current_program() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// What CreateProcessW starts: an existing regular file named .exe.
bool can_run(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::wstring ext = path.extension().native();
    for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
    return ext == L".exe";
}

// Windows cannot replace a running image: the program starts as a child with the same
// arguments, environment and console, and this process ends with the child's exit code.
std::string replace_process(const std::filesystem::path& program, char** argv) {
    std::vector<std::string> args;
    if (argv != nullptr && argv[0] != nullptr)
        for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
    std::wstring line = command_line(program, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si, &pi))
        return win::win_error_text(GetLastError());
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    ExitProcess(code);
}

Status start_detached_self(std::vector<std::string> args) {
    const auto self = current_program();
    if (!self) return fail_text(win::win_error_text(GetLastError()));
    std::wstring line = command_line(*self, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self->c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi))
        return fail_text(win::win_error_text(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace dovan
