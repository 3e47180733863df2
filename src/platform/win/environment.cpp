#include "platform/environment.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

namespace dovan {
namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wargs = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wargs == nullptr) {
        // Nothing better to go on than the narrow copy.
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
    }
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(utf8(wargs[i]));
    LocalFree(wargs);
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const wchar_t* v = _wgetenv(wide(name).c_str());
    if (v == nullptr) return std::nullopt;
    return utf8(v);
}

void set_env_text(const char* name, const std::optional<std::string>& value) {
    // Both tables: the C runtime's, which getenv reads, and the process's, which children get.
    const std::wstring n = wide(name);
    const std::wstring v = value ? wide(*value) : std::wstring();
    _wputenv_s(n.c_str(), v.c_str());
    SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
}

void console_speaks_utf8() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

}  // namespace dovan
