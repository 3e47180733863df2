// A private data directory for store tests: APPDATA points into a fresh temporary folder and
// every other variable that could place files (HOME included) is pinned or cleared, so no
// test can reach the real home directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/utf8_path.h"
#include "support/temp_dir.h"

namespace dovan::test {

class ScopedEnv {
public:
    ScopedEnv() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            set(name.c_str(), value);
        }
    }
    static void set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(name, value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
#endif
    }

    static constexpr const char* kNames[] = {"APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME",
                                             "USERPROFILE"};

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDataDir : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_temp_dir("dovan-store-");
        ASSERT_FALSE(root_.empty());
        for (const char* name : ScopedEnv::kNames) ScopedEnv::set(name, std::nullopt);
        ScopedEnv::set("HOME", path_utf8(root_ / "home"));
        ScopedEnv::set("APPDATA", path_utf8(root_ / "appdata"));
        dir_ = root_ / "appdata" / "Dovan";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path path(const char* file) const { return dir_ / file; }

    void put(const char* file, const std::string& content) const {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / file, std::ios::binary) << content;
    }
    std::string get(const char* file) const {
        std::ifstream in(dir_ / file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
#ifndef _WIN32
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
#endif

    ScopedEnv env_;
    std::filesystem::path root_;
    std::filesystem::path dir_;
};

}  // namespace dovan::test
