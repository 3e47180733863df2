// The file interface on POSIX (Linux): descriptors, modes and the owner's uid.
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/files_fault.h"
#include "platform/posix/unique_fd.h"

namespace dovan::files {

struct File::Native {
    static File wrap(int fd) {
        File f;
        f.native_ = fd;
        return f;
    }
    static int fd(const File& f) { return static_cast<int>(f.native_); }
};

namespace {

Unexpected<Error> failure(int err) { return fail_text(errno_text(err), err); }

mode_t file_mode(Access access) { return access == Access::Private ? 0600 : 0644; }

// Opens, retrying an open a signal interrupted (a FIFO's open can wait long enough to see one).
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Directory;
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Other;
}

}  // namespace

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(Native::fd(*this));
        native_ = std::exchange(other.native_, kClosed);
    }
    return *this;
}

File::~File() {
    if (is_open()) ::close(Native::fd(*this));
}

Result<std::size_t> File::read(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(Native::fd(*this), into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return failure(errno);
    }
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    for (;;) {
        const ssize_t n = ::pread(Native::fd(*this), into.data(), into.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return failure(errno);
    }
}

Status File::write(ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(Native::fd(*this), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status File::write_at(std::uint64_t offset, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(Native::fd(*this), data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(Native::fd(*this), &st) != 0) return failure(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Status File::sync() {
    if (::fsync(Native::fd(*this)) != 0) return failure(errno);
    return {};
}

Status File::close() {
    if (!is_open()) return {};
    const int fd = Native::fd(*this);
    native_ = kClosed;
    if (::close(fd) != 0) return failure(errno);
    return {};
}

Result<File> open_read(const std::filesystem::path& path, ReadOptions options) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.links == Links::NoFollow) flags |= O_NOFOLLOW;
    // Non-blocking: a FIFO must not stall us before we can see what it is.
    if (options.regular_only) flags |= O_NONBLOCK;
    const int fd = open_retrying(path.c_str(), flags);
    if (fd < 0) return failure(errno);
    File f = File::Native::wrap(fd);
    if (options.regular_only) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return failure(errno);
        if (!S_ISREG(st.st_mode)) return failure(EINVAL);
    }
    return f;
}

Result<File> create(const std::filesystem::path& path, Create how, Access access) {
    // O_EXCL also refuses an existing symbolic link, dangling or not.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Create::New ? O_EXCL : O_TRUNC | O_NOFOLLOW);
    const int fd = open_retrying(path.c_str(), flags, file_mode(access));
    if (fd < 0) return failure(errno);
    return File::Native::wrap(fd);
}

Status write_file(const std::filesystem::path& path, ByteView data, Access access, bool durable) {
    // Something other than a file in its place is not ours to replace.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return failure(S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A leftover from an interrupted write is stale by definition.
    (void)::unlink(tmp.c_str());
    const mode_t mode = file_mode(access);
    UniqueFd f;
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (f.get() < 0) return failure(errno);
    auto failed = [&](int err) {
        (void)::unlink(tmp.c_str());
        return failure(err);
    };
    // The umask must not loosen or tighten what the caller asked for.
    if (::fchmod(f.get(), mode) != 0) return failed(errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(f.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (durable && ::fsync(f.get()) != 0) return failed(errno);
    // A close that fails may have lost the data, so it is reported rather than left to the owner.
    if (::close(f.release()) != 0) return failed(errno);
    // Left in place as a crash here would leave it; the old file is untouched.
    if (const int err = detail::injected_fault(IoStep::Rename, path)) return failure(err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
    if (durable) sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    return {};
}

Status ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return fail_text(ec.message(), ec.value());
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    const int code = err == EEXIST ? ENOTDIR : err;
    return fail_text(errno_text(code), code);
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return failure(errno);
    if (!S_ISDIR(st.st_mode)) return fail_text(format_text("{} 不是目录", dir.string()), ENOTDIR);
    if (st.st_uid != ::geteuid()) return fail_text(format_text("{} 属于其他用户", dir.string()), EPERM);
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return failure(errno);
    return {};
}

void sync_dir(const std::filesystem::path& dir) {
    UniqueFd f;
    f.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.get() >= 0) (void)::fsync(f.get());
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // Some file systems lack the flag; a hard link is just as unable to replace.
    if (err == EINVAL || err == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        err = errno;
    }
    return failure(err);
}

Status replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return failure(errno);
    return {};
}

Status remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno);
    return {};
}

Result<Entry> inspect(const std::filesystem::path& path, Links links) {
    struct stat st {};
    const int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return failure(errno);
    Entry e;
    e.kind = kind_of(st.st_mode);
    e.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    e.mine = st.st_uid == ::geteuid();
    e.others_may_write = (st.st_mode & S_IWOTH) != 0;
    e.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    e.owner = format_text("uid {}", st.st_uid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    e.access = mode;
    return e;
}

std::size_t max_name_bytes() { return NAME_MAX; }

std::string user_tag() { return std::to_string(::geteuid()); }

Result<std::string> program_path() {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return failure(errno);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace dovan::files
