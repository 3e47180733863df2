#include "platform/file_probe.h"

#include <windows.h>

namespace dovan::files {

bool readable_regular_file(const std::filesystem::path& path) {
    // The link itself is opened, so a link is refused rather than followed; a folder opens
    // only with backup semantics and is then told apart by its attributes.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool regular = false;
    // A device (CON, NUL, a pipe) is not a disk file.
    if (GetFileType(h) == FILE_TYPE_DISK) {
        FILE_ATTRIBUTE_TAG_INFO info{};
        regular = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
                  (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    }
    CloseHandle(h);
    return regular;
}

}  // namespace dovan::files
