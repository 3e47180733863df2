// What the debug log tests share: a fresh folder for the logs and readers of what was written.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug_log.h"

namespace dovan::test {
namespace fs = std::filesystem;

// A new empty folder under the system's temporary folder; empty when it cannot be made.
inline fs::path fresh_dir() {
    static std::atomic<int> made{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path dir = fs::temp_directory_path() / ("dovan-debuglog-" + std::to_string(stamp) + "-" + std::to_string(made++));
    std::error_code ec;
    return fs::create_directory(dir, ec) ? dir : fs::path();
}


inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// The number after `key=` in a plain line, or after "key":" in a JSON line.
inline long field_number(const std::string& line, const std::string& key) {
    auto pos = line.find(key + "=");
    std::size_t skip = key.size() + 1;
    if (pos == std::string::npos) {
        pos = line.find("\"" + key + "\":\"");
        skip = key.size() + 4;
    }
    if (pos == std::string::npos) return -1;
    return std::stol(line.substr(pos + skip));
}

class DebugLogFiles : public testing::Test {
protected:
    void SetUp() override {
        disable_debug_log();
        root_ = fresh_dir();
        ASSERT_FALSE(root_.empty());
        logs_ = root_ / "Dovan" / "Logs";
    }
    void TearDown() override {
        disable_debug_log();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void emit_seq(int n, const std::string& tag = "t") {
        for (int i = 0; i < n; ++i)
            emit_event(LogLevel::Info, "app", "test.seq", {{"tag", tag}, {"seq", std::to_string(i)}});
    }

    fs::path root_;
    fs::path logs_;
};

}  // namespace dovan::test
