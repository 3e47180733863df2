// Where the program keeps its things: the data folder (keys, trusted phones, settings; its
// Logs folder is log_directory() of it), and the default inbox for received files. The
// environment comes first, as tests and the demo set it; then the system's own answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace dovan {

inline constexpr const char* kDataFolderName = "Dovan";
inline constexpr const char* kNoDataFolder =
    "无法确定数据目录：APPDATA 与 LOCALAPPDATA 均不可用（拒绝回退到当前目录，以免身份漂移）";

// The variable's value (env_text of platform/environment.h), trimmed, when it is valid UTF-8 and an absolute path; else empty.
// A relative one would tie what lives under it to the working folder.
std::string env_base_folder(const char* name);

// APPDATA\Dovan, else LOCALAPPDATA\Dovan; then Linux $XDG_DATA_HOME/Dovan or
// ~/.local/share/Dovan, Windows the roaming application-data folder of the user. Fails with
// kNoDataFolder when none qualifies; the working folder is never used instead.
Result<std::filesystem::path> data_folder();

// The default inbox as text from a home folder: USERPROFILE (Windows style, backslashes)
// when it is not blank, else HOME (slashes), with "Downloads" and "Dovan" under it; "Dovan"
// alone when neither is set.
std::string inbox_under(const char* userprofile, const char* home);

// The inbox received files go to when the settings name none: inbox_under() of the
// environment; on Windows without USERPROFILE, the user's Downloads folder with "Dovan".
std::string default_inbox_folder();

}  // namespace dovan
