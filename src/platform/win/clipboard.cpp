#include "platform/win/clipboard.h"

#include <windows.h>

#include <cwchar>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/win/wide.h"

namespace dovan {

namespace {

constexpr const wchar_t* kWindowClass = L"DovanClipboardListener";

// Another program may hold the clipboard open for a moment.
bool open_clipboard(HWND owner) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(owner)) return true;
        Sleep(10);
    }
    return false;
}

class WindowsClipboard final : public Clipboard {
public:
    WindowsClipboard() = default;
    ~WindowsClipboard() override {
        if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }
    WindowsClipboard(const WindowsClipboard&) = delete;
    WindowsClipboard& operator=(const WindowsClipboard&) = delete;

    bool start() {
        std::promise<HWND> made;
        auto window = made.get_future();
        thread_ = std::thread([this, made = std::move(made)]() mutable { run(made); });
        hwnd_ = window.get();
        return hwnd_ != nullptr;
    }

    std::optional<std::string> read_text() override {
        std::lock_guard lock(clip_mu_);
        if (!open_clipboard(hwnd_)) return std::nullopt;
        std::optional<std::string> text;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
            if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data)); units != nullptr) {
                // Each unit gives at least one byte, so no more units than the byte limit are
                // needed to reach it; the memory's size bounds a text without its NUL.
                const std::size_t room = std::min<std::size_t>(GlobalSize(data) / sizeof(wchar_t), kClipboardReadLimit + 1);
                text = clipboard_text_from_bytes(win::narrow(std::wstring_view(units, wcsnlen(units, room))));
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        return text;
    }

    void write_text(std::string_view text) override {
        const std::wstring units = win::widen(text);
        std::lock_guard lock(clip_mu_);
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
        if (mem == nullptr) return;
        auto* dst = static_cast<wchar_t*>(GlobalLock(mem));
        if (dst == nullptr) {
            GlobalFree(mem);
            return;
        }
        std::wmemcpy(dst, units.c_str(), units.size() + 1);
        GlobalUnlock(mem);
        if (!open_clipboard(hwnd_)) {
            GlobalFree(mem);
            return;
        }
        // Once SetClipboardData took the memory it is the system's.
        if (!EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, mem) == nullptr) GlobalFree(mem);
        CloseClipboard();
        own_sequence_ = GetClipboardSequenceNumber();
    }

    void set_on_change(std::function<void()> on_change) override {
        std::lock_guard lock(callback_mu_);
        on_change_ = std::move(on_change);
    }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsClipboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (msg) {
            case WM_CLIPBOARDUPDATE:
                if (self != nullptr) self->changed();
                return 0;
            case WM_CLOSE:
                RemoveClipboardFormatListener(hwnd);
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

    void run(std::promise<HWND>& made) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kWindowClass;
            RegisterClassExW(&wc);
        });
        HWND hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), this);
        if (hwnd != nullptr && !AddClipboardFormatListener(hwnd)) {
            DestroyWindow(hwnd);
            hwnd = nullptr;
        }
        made.set_value(hwnd);
        if (hwnd == nullptr) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

    // Our own write is over (and its number known) before the change is judged.
    void changed() {
        {
            std::lock_guard lock(clip_mu_);
            if (GetClipboardSequenceNumber() == own_sequence_) return;
        }
        std::function<void()> notify;
        {
            std::lock_guard lock(callback_mu_);
            notify = on_change_;
        }
        // Called outside the locks: the callback may read the clipboard.
        if (notify) notify();
    }

    HWND hwnd_ = nullptr;
    std::thread thread_;
    std::mutex clip_mu_;       // one open of the clipboard at a time; guards own_sequence_
    DWORD own_sequence_ = 0;
    std::mutex callback_mu_;
    std::function<void()> on_change_;
};

}  // namespace

std::unique_ptr<Clipboard> open_windows_clipboard() {
    auto clip = std::make_unique<WindowsClipboard>();
    if (!clip->start()) return nullptr;
    return clip;
}

}  // namespace dovan
