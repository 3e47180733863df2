#include <windows.h>

#include "common/text.h"
#include "platform/autostart.h"
#include "platform/win/wide.h"

namespace dovan {

namespace {

struct RunValue {
    std::wstring key;
    std::wstring name;
};

// "Software\...\Run\Dovan": the key below HKEY_CURRENT_USER, then the value name.
RunValue split_slot(const std::filesystem::path& slot) {
    const std::wstring& text = slot.native();
    const auto cut = text.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return {L"", text};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

Unexpected<Error> registry_failure(LSTATUS code) {
    return fail_text(win::win_error_text(static_cast<unsigned long>(code)), static_cast<int>(code));
}

}  // namespace

std::optional<std::filesystem::path> default_autostart_slot() {
    return std::filesystem::path(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Dovan");
}

// Any valid text fits in a REG_SZ value; a quote or a control character inside the path
// would break the command line around it, and Windows file names hold neither.
bool autostart_path_storable(std::string_view path) {
    if (path.empty() || !utf8_valid(path)) return false;
    for (char c : path)
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

Status write_autostart_command(const std::filesystem::path& slot, std::string_view command) {
    const RunValue v = split_slot(slot);
    const std::wstring data = win::widen(command);
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS r = RegSetKeyValueW(HKEY_CURRENT_USER, v.key.c_str(), v.name.c_str(), REG_SZ, data.c_str(), bytes);
    if (r != ERROR_SUCCESS) return registry_failure(r);
    return {};
}

Status remove_autostart_command(const std::filesystem::path& slot) {
    const RunValue v = split_slot(slot);
    const LSTATUS r = RegDeleteKeyValueW(HKEY_CURRENT_USER, v.key.c_str(), v.name.c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return registry_failure(r);
    return {};
}

Result<std::optional<std::string>> read_autostart_command(const std::filesystem::path& slot) {
    const RunValue v = split_slot(slot);
    // A value is a command line; one larger than this is nobody's and is not read whole.
    constexpr DWORD kMaxBytes = 64 * 1024;
    DWORD size = 0;
    LSTATUS r = RegGetValueW(HKEY_CURRENT_USER, v.key.c_str(), v.name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
    if (r == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
    if (r != ERROR_SUCCESS) return registry_failure(r);
    if (size > kMaxBytes) return registry_failure(ERROR_FILE_TOO_LARGE);
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    r = RegGetValueW(HKEY_CURRENT_USER, v.key.c_str(), v.name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, data.data(), &size);
    if (r == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
    if (r != ERROR_SUCCESS) return registry_failure(r);
    // RegGetValue ends the text with a NUL and counts it.
    data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
    return std::optional<std::string>(win::narrow(data));
}

}  // namespace dovan
