#include "platform/win/wide.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace dovan::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int in = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int in = static_cast<int>(utf16.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
    return out;
}

std::string win_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                        FORMAT_MESSAGE_IGNORE_INSERTS;
    // English first so logs read the same everywhere; the user's language when it is missing.
    DWORD len = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (len == 0) {
        len = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                             nullptr);
    }
    std::string text;
    if (len > 0 && buffer != nullptr) {
        std::wstring_view view(buffer, len);
        while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' ||
                                 view.back() == L' ' || view.back() == L'.')) {
            view.remove_suffix(1);
        }
        text = narrow(view);
    }
    if (buffer != nullptr) LocalFree(buffer);
    if (text.empty()) text = "Win32 error " + std::to_string(code);
    return text;
}

int win_errc(unsigned long code) {
    using E = std::errc;
    E e = E::io_error;
    switch (code) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_MOD_NOT_FOUND: e = E::no_such_file_or_directory; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_CANNOT_MAKE:
        case ERROR_NETWORK_ACCESS_DENIED:
        case WSAEACCES: e = E::permission_denied; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY:
        case ERROR_PIPE_BUSY: e = E::device_or_resource_busy; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: e = E::file_exists; break;
        case ERROR_DIR_NOT_EMPTY: e = E::directory_not_empty; break;
        case ERROR_DIRECTORY: e = E::not_a_directory; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: e = E::no_space_on_device; break;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW: e = E::filename_too_long; break;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
        case WSAEINVAL: e = E::invalid_argument; break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case WSAENOBUFS: e = E::not_enough_memory; break;
        case ERROR_TOO_MANY_OPEN_FILES:
        case WSAEMFILE: e = E::too_many_files_open; break;
        case ERROR_INVALID_HANDLE:
        case WSAENOTSOCK:
        case WSAEBADF: e = E::bad_file_descriptor; break;
        case ERROR_NOT_SAME_DEVICE: e = E::cross_device_link; break;
        case ERROR_WRITE_PROTECT: e = E::read_only_file_system; break;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
        case WSAEOPNOTSUPP: e = E::operation_not_supported; break;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: e = E::broken_pipe; break;
        case ERROR_OPERATION_ABORTED:
        case WSAEINTR: e = E::interrupted; break;
        case ERROR_CANT_RESOLVE_FILENAME: e = E::too_many_symbolic_link_levels; break;
        case WSAEWOULDBLOCK: e = E::operation_would_block; break;
        case WSAEINPROGRESS: e = E::operation_in_progress; break;
        case WSAEALREADY: e = E::connection_already_in_progress; break;
        case WSAEADDRINUSE: e = E::address_in_use; break;
        case WSAEADDRNOTAVAIL: e = E::address_not_available; break;
        case WSAEAFNOSUPPORT: e = E::address_family_not_supported; break;
        case WSAECONNREFUSED: e = E::connection_refused; break;
        case WSAECONNRESET: e = E::connection_reset; break;
        case WSAECONNABORTED: e = E::connection_aborted; break;
        case WSAENETDOWN: e = E::network_down; break;
        case WSAENETUNREACH: e = E::network_unreachable; break;
        case WSAEHOSTUNREACH: e = E::host_unreachable; break;
        case WSAETIMEDOUT:
        case WAIT_TIMEOUT: e = E::timed_out; break;
        case WSAEISCONN: e = E::already_connected; break;
        case WSAENOTCONN: e = E::not_connected; break;
        case WSAEMSGSIZE: e = E::message_size; break;
        case WSAEFAULT: e = E::bad_address; break;
        case WSAEPROTONOSUPPORT: e = E::protocol_not_supported; break;
        case WSAENAMETOOLONG: e = E::filename_too_long; break;
        default: break;
    }
    return static_cast<int>(e);
}

void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace dovan::win
