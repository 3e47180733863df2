// A test with a folder of its own under the system's temporary folder, removed with what is
// in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace dovan::test {

class ScratchTest : public testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> made{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir = std::filesystem::temp_directory_path() /
              ("dovan_test_" + std::to_string(stamp) + "_" + std::to_string(made++));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
};

}  // namespace dovan::test
