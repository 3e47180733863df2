// File names cross between the program's UTF-8 text and the file system here and nowhere
// else. A narrow std::string given to std::filesystem::path (or taken from path::string())
// is read in the system's ANSI code page on Windows, which turns Chinese names into '?'.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dovan {

inline std::filesystem::path utf8_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace dovan
