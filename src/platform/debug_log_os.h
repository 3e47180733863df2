// The debug log's few calls into the system: its append-only files, the console line and the
// writer thread's name. The formatting, queue and rotation above them are the same everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace dovan::debug_log_os {

// A log file open for appending, private to this user when created. Other processes may read
// it, and it may be renamed (rotated) while open.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    AppendFile& operator=(AppendFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    // `truncate` empties an existing file; otherwise writes go after what is there. `size`,
    // when given, receives the file's length once opened.
    static Result<AppendFile> open(const std::filesystem::path& path, bool truncate, std::uint64_t* size);

    bool is_open() const { return handle_ != kNone; }
    // All of `data`, or the system's description of why not.
    Status write_all(std::string_view data);
    void close();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

// One line (a line feed is added) to the standard error stream in a single write, so lines of
// different threads stay whole.
void console_line(std::string_view text);

// Names the calling thread for debuggers and process lists, where the system has such names.
void name_this_thread(const char* name);

}  // namespace dovan::debug_log_os
