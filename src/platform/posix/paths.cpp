#include "common/utf8_path.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dovan {

Result<std::filesystem::path> data_folder() {
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME"}) {
        const std::string base = env_base_folder(name);
        if (!base.empty()) return utf8_path(base) / kDataFolderName;
    }
    const std::string home = env_base_folder("HOME");
    if (!home.empty()) return utf8_path(home) / ".local" / "share" / kDataFolderName;
    return fail_text(kNoDataFolder);
}

std::string default_inbox_folder() {
    const auto profile = env_text("USERPROFILE");
    const auto home = env_text("HOME");
    return inbox_under(profile ? profile->c_str() : nullptr, home ? home->c_str() : nullptr);
}

}  // namespace dovan
