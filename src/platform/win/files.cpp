// The file interface on Windows: the W API with UTF-16 names, handles, and owner-only ACLs
// for what is private.
#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/files_fault.h"
#include "platform/win/file_security.h"
#include "platform/win/wide.h"

namespace dovan::files {

struct File::Native {
    static File wrap(HANDLE h) {
        File f;
        f.native_ = reinterpret_cast<std::intptr_t>(h);
        return f;
    }
    static HANDLE handle(const File& f) { return reinterpret_cast<HANDLE>(f.native_); }
};

namespace {

Unexpected<Error> failure(DWORD code) {
    return fail_text(win::win_error_text(code), win::win_errc(code));
}

Unexpected<Error> last_failure() { return failure(GetLastError()); }

Unexpected<Error> refused(std::errc why) {
    const int code = static_cast<int>(why);
    return fail_text(errno_text(code), code);
}

// CON, NUL, COM1 and their kin name devices in any folder, with any extension; a file
// written there would reach the device instead.
bool reserved_device_name(const std::filesystem::path& path) {
    std::wstring name = path.filename().native();
    // The system ignores trailing dots and spaces, and anything after the first dot.
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    if (const auto dot = name.find(L'.'); dot != std::wstring::npos) name.resize(dot);
    while (!name.empty() && name.back() == L' ') name.pop_back();
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    static constexpr std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    if (std::find(plain.begin(), plain.end(), name) != plain.end()) return true;
    if (name.size() == 4 && (name.starts_with(L"COM") || name.starts_with(L"LPT"))) {
        const wchar_t d = name[3];
        // Superscript one, two and three count as digits here too.
        return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
    }
    return false;
}

// The name the W API is given: past MAX_PATH it needs the \\?\ form, which takes only a
// full path with backslashes and no "." or "..".
std::wstring wide(const std::filesystem::path& path) {
    std::wstring p = path.native();
    std::replace(p.begin(), p.end(), L'/', L'\\');
    // Room for the 8.3 name a folder's entries may need to add.
    if (p.size() < MAX_PATH - 12 || p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return p;
    const DWORD need = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (need == 0) return p;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(p.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return p;
    full.resize(got);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

DWORD attributes_of(const std::filesystem::path& path) { return GetFileAttributesW(wide(path).c_str()); }

// A symbolic link or junction: a reparse point that names another place. Other reparse
// points (cloud placeholders, deduplicated files) are the files themselves.
bool is_link_tag(DWORD tag) { return IsReparseTagNameSurrogate(tag) != 0; }

// A failure on a path, told apart as POSIX would: a missing entry below a file is "not a
// directory", not "no such file".
Unexpected<Error> path_failure(DWORD code, const std::filesystem::path& path) {
    if (code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
        for (auto p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
            const DWORD a = attributes_of(p);
            if (a == INVALID_FILE_ATTRIBUTES) continue;
            if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return refused(std::errc::not_a_directory);
            break;
        }
    }
    return failure(code);
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// What an open handle names, and whether it is a link when opened without following.
struct Opened {
    UniqueHandle handle;
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD tag = 0;
    bool link() const { return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(tag); }
    bool directory() const { return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens anything (a folder too) for `access`; with Links::NoFollow a link is opened itself,
// and any other reparse point is opened again as what it stands for.
Result<Opened> open_any(const std::filesystem::path& path, DWORD access, Links links) {
    const std::wstring name = wide(path);
    const DWORD base = FILE_FLAG_BACKUP_SEMANTICS;
    for (int pass = 0; pass < 2; ++pass) {
        const bool own = links == Links::NoFollow && pass == 0;
        HANDLE h = CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                               base | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
        if (h == INVALID_HANDLE_VALUE) return path_failure(GetLastError(), path);
        Opened o;
        o.handle.reset(h);
        if (GetFileType(h) != FILE_TYPE_DISK) return o;
        if (!GetFileInformationByHandle(h, &o.info)) return last_failure();
        if (own && (o.info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) o.tag = tag.ReparseTag;
            if (!is_link_tag(o.tag)) continue;
        }
        return o;
    }
    return refused(std::errc::io_error);
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// A handle's own position, kept across a read or write at an offset: on a handle opened for
// plain calls the system moves it to the end of that transfer.
class KeepPosition {
public:
    explicit KeepPosition(HANDLE h) : h_(h) { ok_ = SetFilePointerEx(h_, LARGE_INTEGER{}, &at_, FILE_CURRENT) != 0; }
    ~KeepPosition() {
        if (ok_) SetFilePointerEx(h_, at_, nullptr, FILE_BEGIN);
    }
    KeepPosition(const KeepPosition&) = delete;
    KeepPosition& operator=(const KeepPosition&) = delete;

private:
    HANDLE h_;
    LARGE_INTEGER at_{};
    bool ok_ = false;
};

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

DWORD chunk(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)); }

// A write refused on an open handle means the handle was not opened for writing: the file's
// own permissions were checked when it was opened.
Unexpected<Error> write_failure(DWORD code) {
    if (code == ERROR_ACCESS_DENIED) return fail_text(win::win_error_text(code), static_cast<int>(std::errc::bad_file_descriptor));
    return failure(code);
}

Result<std::size_t> read_some(HANDLE h, std::span<std::uint8_t> into, OVERLAPPED* at) {
    DWORD n = 0;
    if (ReadFile(h, into.data(), chunk(into.size()), &n, at)) return static_cast<std::size_t>(n);
    const DWORD err = GetLastError();
    // The end of a file read at an offset, and a pipe whose writer has gone, are both the end.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return failure(err);
}

// The headers offer it only past a version number Windows 10 never had.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames `from` over `to`. POSIX semantics first (Windows 10 on NTFS): the name is taken
// even while a reader holds the old file open, as a rename does on POSIX. Where the system
// cannot, the classic move, which needs the old file closed.
BOOL move_replacing(const std::filesystem::path& from, const std::filesystem::path& to, bool write_through) {
    std::wstring target = to.native();
    std::replace(target.begin(), target.end(), L'/', L'\\');
    const DWORD need = GetFullPathNameW(target.c_str(), 0, nullptr, nullptr);
    if (need > 0) {
        std::wstring full(need, L'\0');
        const DWORD got = GetFullPathNameW(target.c_str(), need, full.data(), nullptr);
        if (got > 0 && got < need) {
            full.resize(got);
            if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
            // The call takes the system's own form of the name.
            const std::wstring prefix = L"\\?" L"?\\";  // apart, so no compiler reads a trigraph
            const std::wstring nt = full.starts_with(L"\\\\") ? prefix + L"UNC\\" + full.substr(2) : prefix + full;
            std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
            auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
            info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
            info->RootDirectory = nullptr;
            info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
            std::memcpy(info->FileName, nt.data(), nt.size() * sizeof(wchar_t));
            HANDLE h = CreateFileW(wide(from).c_str(), DELETE | SYNCHRONIZE | (write_through ? GENERIC_WRITE : 0), kShareAll,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                const BOOL moved = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
                if (moved && write_through) FlushFileBuffers(h);
                CloseHandle(h);
                if (moved) return TRUE;
            }
        }
    }
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0));
}

}  // namespace

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) CloseHandle(Native::handle(*this));
        native_ = std::exchange(other.native_, kClosed);
    }
    return *this;
}

File::~File() {
    if (is_open()) CloseHandle(Native::handle(*this));
}

Result<std::size_t> File::read(std::span<std::uint8_t> into) { return read_some(Native::handle(*this), into, nullptr); }

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    const HANDLE h = Native::handle(*this);
    KeepPosition keep(h);
    OVERLAPPED at = at_offset(offset);
    return read_some(h, into, &at);
}

Status File::write(ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!WriteFile(Native::handle(*this), data.data() + done, chunk(data.size() - done), &n, nullptr))
            return write_failure(GetLastError());
        if (n == 0) return failure(ERROR_WRITE_FAULT);
        done += n;
    }
    return {};
}

Status File::write_at(std::uint64_t offset, ByteView data) {
    const HANDLE h = Native::handle(*this);
    KeepPosition keep(h);
    std::size_t done = 0;
    while (done < data.size()) {
        OVERLAPPED at = at_offset(offset + done);
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, chunk(data.size() - done), &n, &at)) return write_failure(GetLastError());
        if (n == 0) return failure(ERROR_WRITE_FAULT);
        done += n;
    }
    return {};
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(Native::handle(*this), &size)) return last_failure();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::sync() {
    if (!FlushFileBuffers(Native::handle(*this))) return last_failure();
    return {};
}

Status File::close() {
    if (!is_open()) return {};
    const HANDLE h = Native::handle(*this);
    native_ = kClosed;
    if (!CloseHandle(h)) return last_failure();
    return {};
}

Result<File> open_read(const std::filesystem::path& path, ReadOptions options) {
    if (options.regular_only && reserved_device_name(path)) return refused(std::errc::invalid_argument);
    auto opened = open_any(path, GENERIC_READ, options.links);
    if (!opened) return fail(std::move(opened).error());
    Opened& o = *opened;
    if (o.link()) return refused(std::errc::too_many_symbolic_link_levels);
    const bool disk = GetFileType(o.handle.get()) == FILE_TYPE_DISK;
    if (options.regular_only && (!disk || o.directory())) return refused(std::errc::invalid_argument);
    if (disk && o.directory()) return refused(std::errc::is_a_directory);
    return File::Native::wrap(o.handle.release());
}

Result<File> create(const std::filesystem::path& path, Create how, Access access) {
    if (reserved_device_name(path)) return refused(std::errc::invalid_argument);
    win::PrivateSecurity security;
    SECURITY_ATTRIBUTES* sa = nullptr;
    if (access == Access::Private) {
        sa = security.attributes();
        if (sa == nullptr) return last_failure();
    }
    const std::wstring name = wide(path);
    const DWORD rights = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    const DWORD disposition = how == Create::New ? CREATE_NEW : OPEN_ALWAYS;
    // Opening the link itself: a new file must not be made where a dangling link points, and
    // an existing link is refused rather than written through.
    HANDLE h = CreateFileW(name.c_str(), rights, kShareAll, sa, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        const DWORD a = attributes_of(path);
        if (a != INVALID_FILE_ATTRIBUTES && how == Create::New) return refused(std::errc::file_exists);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return refused(std::errc::too_many_symbolic_link_levels);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) return refused(std::errc::is_a_directory);
        return path_failure(err, path);
    }
    UniqueHandle owned(h);
    if (how == Create::Truncate) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(tag.ReparseTag))
            return refused(std::errc::too_many_symbolic_link_levels);
        if (GetFileType(h) != FILE_TYPE_DISK) return refused(std::errc::invalid_argument);
        FILE_END_OF_FILE_INFO end{};
        if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return last_failure();
    }
    return File::Native::wrap(owned.release());
}

Status write_file(const std::filesystem::path& path, ByteView data, Access access, bool durable) {
    if (reserved_device_name(path)) return refused(std::errc::invalid_argument);
    // Something other than a file in its place is not ours to replace.
    if (const DWORD a = attributes_of(path); a != INVALID_FILE_ATTRIBUTES) {
        if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refused(std::errc::too_many_symbolic_link_levels);
        if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return refused(std::errc::invalid_argument);
    }
    std::filesystem::path tmp = path;
    tmp += L".tmp";
    const std::wstring tmp_name = wide(tmp);
    // A leftover from an interrupted write is stale by definition.
    DeleteFileW(tmp_name.c_str());
    win::PrivateSecurity security;
    SECURITY_ATTRIBUTES* sa = nullptr;
    if (access == Access::Private) {
        sa = security.attributes();
        if (sa == nullptr) return last_failure();
    }
    HANDLE h = CreateFileW(tmp_name.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path_failure(GetLastError(), tmp);
    File f = File::Native::wrap(h);
    auto failed = [&](Error e) {
        (void)f.close();
        DeleteFileW(tmp_name.c_str());
        return fail(std::move(e));
    };
    if (auto wrote = f.write(data); !wrote) return failed(std::move(wrote).error());
    if (durable) {
        if (auto synced = f.sync(); !synced) return failed(std::move(synced).error());
    }
    // A close that fails may have lost the data, so it is reported rather than left to the owner.
    if (auto closed = f.close(); !closed) return failed(std::move(closed).error());
    // Left in place as a crash here would leave it; the old file is untouched.
    if (const int err = detail::injected_fault(IoStep::Rename, path)) return fail_text(errno_text(err), err);
    if (!move_replacing(tmp, path, durable)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp_name.c_str());
        return failure(err);
    }
    return {};
}

Status ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path() && dir.parent_path() != dir.root_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return fail_text(ec.message(), ec.value());
    }
    win::PrivateSecurity security;
    SECURITY_ATTRIBUTES* sa = security.attributes(true);
    if (sa == nullptr) return last_failure();
    if (CreateDirectoryW(wide(dir).c_str(), sa)) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
        const DWORD a = attributes_of(dir);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return refused(std::errc::not_a_directory);
    }
    return path_failure(err, dir);
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    win::PrivateSecurity security;
    SECURITY_ATTRIBUTES* sa = security.attributes(true);
    if (sa == nullptr) return last_failure();
    if (!CreateDirectoryW(wide(dir).c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS)
        return path_failure(GetLastError(), dir);
    auto opened = open_any(dir, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, Links::NoFollow);
    if (!opened) return fail(std::move(opened).error());
    if (opened->link() || !opened->directory())
        return fail_text(format_text("{} 不是目录", path_utf8(dir)), static_cast<int>(std::errc::not_a_directory));
    auto owner = win::owner_of(opened->handle.get());
    if (!owner) return fail(std::move(owner).error());
    if (!owner->mine)
        return fail_text(format_text("{} 属于其他用户", path_utf8(dir)), static_cast<int>(std::errc::operation_not_permitted));
    // Closed to others whatever it allowed before: the same owner-only list it would have got.
    if (const DWORD err = win::make_private(opened->handle.get(), true); err != ERROR_SUCCESS) return failure(err);
    return {};
}

void sync_dir(const std::filesystem::path& dir) {
    // A folder's entries are flushed through a handle opened for writing; where the system
    // refuses that, the rename's own write-through has already done it.
    HANDLE h = CreateFileW(wide(dir).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(h);
    CloseHandle(h);
}

bool exists(const std::filesystem::path& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    // The volume is asked through a folder on it: the nearest one that exists.
    std::filesystem::path at = path;
    for (;;) {
        const DWORD a = attributes_of(at);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
        if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    std::wstring name = wide(at);
    if (!name.ends_with(L'\\')) name += L'\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return static_cast<std::uint64_t>(available.QuadPart);
}

Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (reserved_device_name(to)) return refused(std::errc::invalid_argument);
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return refused(std::errc::file_exists);
    return path_failure(err, from);
}

Status replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (reserved_device_name(to)) return refused(std::errc::invalid_argument);
    if (move_replacing(from, to, false)) return {};
    return path_failure(GetLastError(), from);
}

Status remove(const std::filesystem::path& path) {
    const std::wstring name = wide(path);
    const DWORD a = GetFileAttributesW(name.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return path_failure(err, path);
    }
    const bool link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A link to a folder is removed as a folder; the folder it names stays.
        if (!link) return refused(std::errc::is_a_directory);
        if (!RemoveDirectoryW(name.c_str())) return path_failure(GetLastError(), path);
        return {};
    }
    if (DeleteFileW(name.c_str())) return {};
    DWORD err = GetLastError();
    // A read-only mark does not stop a removal where the folder allows it (as on POSIX).
    if (err == ERROR_ACCESS_DENIED && (a & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(name.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        if (DeleteFileW(name.c_str())) return {};
        err = GetLastError();
        SetFileAttributesW(name.c_str(), a);
    }
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return path_failure(err, path);
}

Result<Entry> inspect(const std::filesystem::path& path, Links links) {
    auto opened = open_any(path, FILE_READ_ATTRIBUTES | READ_CONTROL, links);
    if (!opened) return fail(std::move(opened).error());
    const Opened& o = *opened;
    Entry e;
    const bool disk = GetFileType(o.handle.get()) == FILE_TYPE_DISK;
    if (!disk) {
        e.kind = Kind::Other;
    } else if (o.link()) {
        e.kind = Kind::Link;
    } else if (o.directory()) {
        e.kind = Kind::Directory;
    } else {
        e.kind = Kind::File;
        e.size = size_of(o.info);
    }
    if (disk) {
        auto owner = win::owner_of(o.handle.get());
        if (owner) {
            e.mine = owner->mine;
            e.owner = owner->name;
            e.others_may_write = owner->others_may_write;
            e.access = owner->access;
        } else {
            e.owner = owner.error().text;
        }
    }
    // Windows runs a file by what its name ends with.
    static constexpr std::array<std::wstring_view, 9> runnable = {L".exe", L".com", L".bat", L".cmd", L".scr",
                                                                 L".msi", L".ps1", L".vbs", L".cpl"};
    std::wstring ext = path.extension().native();
    for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
    e.executable = e.kind == Kind::File && std::find(runnable.begin(), runnable.end(), ext) != runnable.end();
    return e;
}

// A UTF-8 name of 255 bytes never needs more than 255 UTF-16 units, the system's limit, so
// the limit in bytes is kept at 255 even where a Chinese name could be longer.
std::size_t max_name_bytes() { return 255; }

std::string user_tag() { return win::current_user_sid_text(); }

Result<std::string> program_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return last_failure();
        if (n < buf.size()) {
            buf.resize(n);
            // The \\?\ form the system may give is not one a user would recognise.
            if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
            else if (buf.starts_with(L"\\\\?\\")) buf.erase(0, 4);
            return win::narrow(buf);
        }
        if (buf.size() >= 32768) return failure(ERROR_INSUFFICIENT_BUFFER);
        buf.resize(buf.size() * 2);
    }
}

}  // namespace dovan::files
