#include "platform/debug_log_os.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.h"

namespace dovan::debug_log_os {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path, bool truncate, std::uint64_t* size) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail_text(errno_text(errno), errno);
    AppendFile f;
    f.handle_ = fd;
    if (size) {
        struct stat st {};
        *size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    return f;
}

Status AppendFile::write_all(std::string_view data) {
    if (handle_ == kNone) return fail_text(errno_text(EBADF), EBADF);
    const int fd = static_cast<int>(handle_);
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            return fail_text(errno_text(err), err);
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

void AppendFile::close() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

void console_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace dovan::debug_log_os
