// What kind of file a path names, asked without side effects on the file.
#pragma once

#include <filesystem>

namespace dovan::files {

// A regular file this process can open for reading: not a folder, link, FIFO or device.
bool readable_regular_file(const std::filesystem::path& path);

}  // namespace dovan::files
