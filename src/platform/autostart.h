// The entry that starts this program when the user logs in, as the system keeps it: on Linux
// an XDG autostart file whose Exec line is the command; on Windows a REG_SZ value under
// HKEY_CURRENT_USER holding the command line. The caller builds and judges the command; this
// only stores, reads back and removes it.
//
// A slot names one entry: on Linux the file's path; on Windows the key below
// HKEY_CURRENT_USER and the value name, joined by a backslash
// ("Software\Microsoft\Windows\CurrentVersion\Run\Dovan").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dovan {

// Where the entry lives for this user; none when the system gives no place (Linux: neither
// XDG_CONFIG_HOME nor HOME is an absolute path).
std::optional<std::filesystem::path> default_autostart_slot();

// True when `program_path` can stand in the entry's command exactly as it is.
bool autostart_path_storable(std::string_view program_path);

// Failures carry the system's error number in `code` (Linux: a std::errc value; Windows:
// the registry call's result); the caller puts it into its own sentence.
Status write_autostart_command(const std::filesystem::path& slot, std::string_view command);
// An entry that is not there is no failure.
Status remove_autostart_command(const std::filesystem::path& slot);
// The stored command; none when there is no entry (or, on Linux, a hidden one).
Result<std::optional<std::string>> read_autostart_command(const std::filesystem::path& slot);

#ifndef _WIN32
// ---- the XDG entry file ----

// $XDG_CONFIG_HOME/autostart/dovan.desktop, else $HOME/.config/autostart/dovan.desktop; none
// when neither is an absolute path.
std::optional<std::filesystem::path> xdg_autostart_entry_path(const char* xdg_config_home, const char* home);
// The whole entry around an Exec line.
std::string xdg_autostart_entry(std::string_view exec);
// The Exec value of an entry file's text (after the entry's own escapes); none when the
// entry is hidden or has no Exec.
std::optional<std::string> xdg_autostart_exec_of(std::string_view entry_text);
#endif

}  // namespace dovan
