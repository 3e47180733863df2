// The file system as the core needs it: whole-file reads and atomic replacement for the
// local stores, an owned file handle for transfers, and the few checks on paths (kind, owner,
// links) the program's refusals rest on. Each system implements it in its own folder.
//
// A failure is an Error whose text is the system's own description and whose code is a
// std::errc value (the generic category), whichever system reported it; callers tell
// failures apart with failed_with(), never by a system's own numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "common/text.h"

namespace dovan::files {

inline bool failed_with(const Error& e, std::errc why) { return e.code == static_cast<int>(why); }

// Who may open what is created. Private: this user alone (0600 files and 0700 folders
// here, an owner-only ACL on Windows). Shared: others may read it, as any new document
// (0644 here).
enum class Access : std::uint8_t { Private, Shared };

// Whether a link at the path itself is followed to what it names. Opening with NoFollow
// refuses a link (too_many_symbolic_link_levels); inspecting with it describes the link.
enum class Links : std::uint8_t { Follow, NoFollow };

// Reads a whole regular file of at most `max_bytes`. Anything else (a directory, a FIFO, a
// device) is refused so a stray special file in the data directory cannot hang or flood
// start-up; a larger file (even a sparse one that costs no disk) fails with file_too_large
// before anything is allocated, and so does one that grows past the limit while it is read.
// Without `follow_links` a symbolic link is refused too.
Result<Bytes> read_file(const std::filesystem::path& path, std::uint64_t max_bytes, bool follow_links = true);

// Replaces the file's whole content atomically: a temporary file beside it is written
// with exactly `access`, then renamed over it, so a crash leaves the old content or the
// new, never a mix. A link or special file at the path is refused, never written through
// or replaced. `durable` syncs the data before the rename and the folder after it.
Status write_file(const std::filesystem::path& path, ByteView data, Access access, bool durable);

// Lets tests make a step fail as the system would (a revoked permission, an I/O error, a
// crash before the rename): return an error code (a std::errc value) to fail the step, 0
// to let it run.
enum class IoStep : std::uint8_t { Read, Rename };
using IoFault = std::function<int(IoStep, const std::filesystem::path&)>;
void set_io_fault(IoFault fault);

// Creates the directory (private to this user) with any missing parents.
Status ensure_dir(const std::filesystem::path& dir);

// Makes a folder only this user may enter, in a place others can write to (the shared
// temporary folder): created private; an existing one is used only when it is a real
// directory (not a link) owned by this user, and is closed to others if it was open.
Status ensure_private_dir(const std::filesystem::path& dir);

// Syncs a directory so a rename inside it survives a crash.
void sync_dir(const std::filesystem::path& dir);

// True when something (of any kind, a dangling link too) sits at the path.
bool exists(const std::filesystem::path& path);

// Bytes an unprivileged writer may still use on the volume holding `path`; nothing when
// the volume cannot be asked.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Renames without ever replacing: fails with file_exists when `to` is taken.
Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames, replacing whatever file is at `to` in one step.
Status replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file (or a link, never what it names). One that is already gone counts as
// removed.
Status remove(const std::filesystem::path& path);

enum class Kind : std::uint8_t { File, Directory, Link, Other };

// What stands at a path, as far as the program's refusals need to know.
struct Entry {
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    bool mine = false;              // owned by the user this process runs as
    bool others_may_write = false;  // a user other than the owner may change it
    bool executable = false;        // marked as runnable (an execute bit here)
    std::string owner;              // the owner as the system names it ("uid 1000" here)
    std::string access;             // its permissions as the system writes them ("0644" here)
};
Result<Entry> inspect(const std::filesystem::path& path, Links links);

// An open file with one owner, closed when dropped. Reads and writes retry what the system
// merely interrupted; a short read is not an error.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return native_ != kClosed; }

    // Up to `into.size()` bytes from the current position; 0 at the end.
    Result<std::size_t> read(std::span<std::uint8_t> into);
    // Up to `into.size()` bytes from `offset`; 0 at the end. The current position does not move.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;
    // All of `data` at the current position.
    Status write(ByteView data);
    // All of `data` at `offset`; the current position does not move.
    Status write_at(std::uint64_t offset, ByteView data);
    Result<std::uint64_t> size() const;
    // Everything written so far reaches the disk before this returns.
    Status sync();
    // Closes now and reports a close that may have lost data; dropping a File closes it
    // without a word.
    Status close();

    struct Native;  // the system's side, defined with it: only that code sees the handle

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t native_ = kClosed;
};

struct ReadOptions {
    Links links = Links::Follow;
    // Anything but a regular file is refused (invalid_argument), and opening never waits
    // on a special file that turns out to be there.
    bool regular_only = false;
};
Result<File> open_read(const std::filesystem::path& path, ReadOptions options = {});

enum class Create : std::uint8_t {
    New,       // fails with file_exists when anything (a dangling link too) is at the path
    Truncate,  // an existing file is emptied; a link at the path is refused
};
// Opens for writing; a file it creates gets `access`, narrowed by the umask here.
Result<File> create(const std::filesystem::path& path, Create how, Access access);

// The longest name, in bytes, one path component may have.
std::size_t max_name_bytes();

// A short text that tells this user apart from the machine's others, for names in places
// every user shares (the uid here).
std::string user_tag();

// The file this program was started from.
Result<std::string> program_path();

}  // namespace dovan::files
