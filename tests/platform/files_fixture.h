// A folder of the test's own under the system's temporary folder, with helpers that write
// and read through the standard library, so the file code is checked against another reader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "common/utf8_path.h"
#include "platform/files.h"

namespace dovan::test {

class Files : public testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> made{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = std::filesystem::temp_directory_path() /
               ("dovan_files_" + std::to_string(stamp) + "_" + std::to_string(made++));
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // `name` is UTF-8.
    std::filesystem::path at(const std::string& name) const { return dir_ / utf8_path(name); }
    std::filesystem::path put(const std::string& name, const std::string& text) const {
        std::ofstream(at(name), std::ios::binary) << text;
        return at(name);
    }
    static std::string text_of(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
};

// The std::errc a failure carries, or nothing for a success.
template <class R>
std::optional<std::errc> why(const R& r) {
    if (r.ok()) return std::nullopt;
    return static_cast<std::errc>(r.error().code);
}

}  // namespace dovan::test
