// The Windows clipboard: Chinese text both ways, a change by another program heard, our
// own writes not echoed back as changes.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/win/clipboard.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;

// Writes as another program would: straight through the system, UTF-16, from a window
// of its own.
bool foreign_copy(const std::wstring& text) {
    static HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!OpenClipboard(owner)) return false;
    EmptyClipboard();
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    const bool set = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    CloseClipboard();
    return set;
}

class Changes {
public:
    void add() {
        std::lock_guard lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(WindowsClipboard, TextBothWaysAndOnlyOthersChangesAreHeard) {
    auto clip = open_windows_clipboard();
    ASSERT_NE(clip, nullptr);
    Changes changes;
    clip->set_on_change([&] { changes.add(); });

    const std::string chinese = "剪贴板 中文 ✓ 😀";
    clip->write_text(chinese);
    EXPECT_EQ(clip->read_text(), std::optional<std::string>(chinese));
    // Our own write comes back from the system too; it must not count as a change.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes.count(), 0);

    ASSERT_TRUE(foreign_copy(L"\u6765\u81ea\u522b\u5904 from elsewhere"));
    ASSERT_TRUE(changes.wait_for(1, 5s));
    EXPECT_EQ(clip->read_text(), std::optional<std::string>("来自别处 from elsewhere"));

    // A lone surrogate from a careless program reads back as U+FFFD, never as broken UTF-8.
    ASSERT_TRUE(foreign_copy(std::wstring(L"a") + wchar_t(0xD800) + L"b"));
    ASSERT_TRUE(changes.wait_for(2, 5s));
    EXPECT_EQ(clip->read_text(), std::optional<std::string>("a\xEF\xBF\xBD" "b"));

    // An emptied clipboard holds no text.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(clip->read_text(), std::nullopt);
}

}  // namespace
}  // namespace dovan
