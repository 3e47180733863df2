// Standard error sent to a file for the tap's lifetime, readable while it lasts. Lines the
// code under test prints from its own threads arrive when those threads get to them, so a
// test waits for the line rather than reading what happened to be there.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace dovan::test {

class StderrTap {
public:
    StderrTap() : file_(unique_name()) {
        std::fflush(stderr);
#ifdef _WIN32
        const int fd = _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        saved_ = _dup(2);
        if (fd >= 0 && saved_ >= 0) _dup2(fd, 2);
        if (fd >= 0) _close(fd);
#else
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(2);
        if (fd >= 0 && saved_ >= 0) ::dup2(fd, 2);
        if (fd >= 0) ::close(fd);
#endif
    }
    ~StderrTap() {
        std::fflush(stderr);
        if (saved_ >= 0) {
#ifdef _WIN32
            _dup2(saved_, 2);
            _close(saved_);
#else
            ::dup2(saved_, 2);
            ::close(saved_);
#endif
        }
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }
    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;

    std::string text() const {
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (text().find(needle) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    static std::filesystem::path unique_name() {
        static std::atomic<unsigned> counter{0};
        std::error_code ec;
        return std::filesystem::temp_directory_path(ec) /
               ("dovan-stderr-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                "-" + std::to_string(counter++) + ".txt");
    }

    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace dovan::test
