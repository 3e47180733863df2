#include "platform/environment.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "platform/win/wide.h"

namespace dovan {

using win::narrow;
using win::widen;

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wargs = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wargs == nullptr) {
        // Nothing better to go on than the narrow copy.
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
    }
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(wargs[i]));
    LocalFree(wargs);
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const wchar_t* v = _wgetenv(widen(name).c_str());
    if (v == nullptr) return std::nullopt;
    return narrow(v);
}

void set_env_text(const char* name, const std::optional<std::string>& value) {
    // Both tables: the C runtime's, which getenv reads, and the process's, which children get.
    const std::wstring n = widen(name);
    const std::wstring v = value ? widen(*value) : std::wstring();
    _wputenv_s(n.c_str(), v.c_str());
    SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
}

void console_speaks_utf8() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

}  // namespace dovan
