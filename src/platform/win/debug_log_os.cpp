#include "platform/debug_log_os.h"

#include <windows.h>
#include <io.h>

#include <algorithm>

#include <string>

#include "platform/win/file_security.h"
#include "platform/win/wide.h"

namespace dovan::debug_log_os {

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Unexpected<Error> failure(DWORD code) { return fail_text(win::win_error_text(code), win::win_errc(code)); }

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path, bool truncate, std::uint64_t* size) {
    win::PrivateSecurity security;
    // Shared for deleting too: rotation renames the files while they are open.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure(GetLastError());
    AppendFile f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    if (truncate) {
        FILE_END_OF_FILE_INFO end{};
        if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return failure(GetLastError());
    }
    if (size) {
        LARGE_INTEGER n{};
        *size = GetFileSizeEx(h, &n) ? static_cast<std::uint64_t>(n.QuadPart) : 0;
    }
    return f;
}

Status AppendFile::write_all(std::string_view data) {
    if (handle_ == kNone) return failure(ERROR_INVALID_HANDLE);
    std::size_t off = 0;
    while (off < data.size()) {
        // An offset of all ones writes at the end, whatever else wrote there meanwhile.
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFFu;
        at.OffsetHigh = 0xFFFFFFFFu;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle_of(handle_), data.data() + off, want, &n, &at)) return failure(GetLastError());
        if (n == 0) return failure(ERROR_WRITE_FAULT);
        off += n;
    }
    return {};
}

void AppendFile::close() {
    if (handle_ != kNone) CloseHandle(handle_of(handle_));
    handle_ = kNone;
}

void console_line(std::string_view text) {
    // Through the C runtime's descriptor 2, as on POSIX, so a redirection made there (a test
    // capturing its output, a service's log) sees the line too.
    const auto err = reinterpret_cast<HANDLE>(_get_osfhandle(2));
    DWORD mode = 0;
    if (err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
        // A console shows UTF-16 whatever its code page; UTF-8 bytes would come out garbled.
        std::wstring line = win::widen(text);
        line += L"\r\n";
        DWORD n = 0;
        WriteConsoleW(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
        const int n = _write(2, line.data() + off, static_cast<unsigned>(std::min<std::size_t>(line.size() - off, 1u << 30)));
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void name_this_thread(const char* name) {
    // Looked up at run time: older systems lack it, and a name is only a convenience.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set != nullptr) set(GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace dovan::debug_log_os
