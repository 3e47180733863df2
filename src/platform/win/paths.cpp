#include <windows.h>
// The folder ids are defined here (selectany), so no uuid library is needed.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dovan {

namespace {

// The folder the shell keeps for `id` for this user; none when it has none.
std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') out = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return out;
}

}  // namespace

Result<std::filesystem::path> data_folder() {
    for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
        const std::string base = env_base_folder(name);
        if (!base.empty()) return utf8_path(base) / kDataFolderName;
    }
    if (auto roaming = known_folder(FOLDERID_RoamingAppData)) return *roaming / kDataFolderName;
    return fail_text(kNoDataFolder);
}

std::string default_inbox_folder() {
    if (const auto profile = env_text("USERPROFILE"); profile && !trim_white(*profile).empty())
        return inbox_under(profile->c_str(), nullptr);
    if (auto downloads = known_folder(FOLDERID_Downloads)) return path_utf8(*downloads / kDataFolderName);
    return inbox_under(nullptr, nullptr);
}

}  // namespace dovan
