// Lines on the standard input, read by a thread of their own: Windows cannot wait on a
// console or a pipe together with a stop request, so the reader hands what it reads over and
// the loop waits on both events. Ctrl+C, Ctrl+Break and the console's closing stop the loop.
#include "platform/stdin_lines.h"

#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>

#include "platform/win/wide.h"

namespace dovan {

namespace {

// Set by the console's stop events; manual reset, so a stop before the loop is not lost.
HANDLE stop_event() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Set when the loop has returned, so a closing console waits for a clean end.
HANDLE done_event() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
    switch (kind) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            SetEvent(stop_event());
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns: give the loop's owner a moment to close down.
            SetEvent(stop_event());
            WaitForSingleObject(done_event(), 4000);
            return TRUE;
        default:
            return FALSE;
    }
}

// What the reader thread and the loop share; it outlives whichever of them ends last.
struct Inbox {
    std::mutex mu;
    std::string text;
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Inbox() {
        if (ready) CloseHandle(ready);
    }
    void put(std::string_view bytes) {
        {
            std::lock_guard lock(mu);
            text.append(bytes);
        }
        SetEvent(ready);
    }
};

DWORD WINAPI read_input(void* arg) {
    std::shared_ptr<Inbox> inbox(std::move(*static_cast<std::shared_ptr<Inbox>*>(arg)));
    delete static_cast<std::shared_ptr<Inbox>*>(arg);
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    for (;;) {
        if (console) {
            // Typed text arrives as UTF-16, Chinese included, whatever the console's code page.
            wchar_t buf[4096];
            DWORD n = 0;
            if (!ReadConsoleW(in, buf, 4096, &n, nullptr)) break;
            if (n == 0) continue;
            inbox->put(win::narrow(std::wstring_view(buf, n)));
        } else {
            // A pipe or a file carries the program's own UTF-8.
            char buf[65536];
            DWORD n = 0;
            if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
            inbox->put(std::string_view(buf, n));
        }
    }
    return 0;
}

}  // namespace

void block_stop_signals() {
    (void)stop_event();
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void run_stdin_lines(const std::function<bool(const std::string& line)>& on_line) {
    block_stop_signals();
    ResetEvent(done_event());
    auto inbox = std::make_shared<Inbox>();
    auto* arg = new std::shared_ptr<Inbox>(inbox);
    HANDLE reader = CreateThread(nullptr, 0, read_input, arg, 0, nullptr);
    if (reader == nullptr) {
        delete arg;
    }
    std::string pending;
    for (bool go_on = true; go_on;) {
        HANDLE waits[2] = {stop_event(), inbox->ready};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 + 1) break;
        {
            std::lock_guard lock(inbox->mu);
            pending.append(inbox->text);
            inbox->text.clear();
        }
        for (std::size_t nl; go_on && (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // A console and most Windows programs end lines with CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            go_on = on_line(line);
        }
    }
    if (reader != nullptr) {
        // The reader is most likely blocked in its read: cancel it and give it a moment. One
        // that still does not return is left behind; it owns its share of the inbox.
        CancelSynchronousIo(reader);
        if (WaitForSingleObject(reader, 500) == WAIT_TIMEOUT) {
            CancelSynchronousIo(reader);
            WaitForSingleObject(reader, 500);
        }
        CloseHandle(reader);
    }
    SetEvent(done_event());
}

}  // namespace dovan
