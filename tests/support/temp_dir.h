// A private folder of the test's own, removed with everything in it at the end. Its path
// is short (under /tmp here) so Unix sockets fit inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/text.h"

namespace dovan::test {

class TempDir {
public:
    explicit TempDir(std::string_view tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A folder inside, made when missing.
    std::string sub(const std::string& name) const;
    // A file inside holding `content`.
    std::filesystem::path write(const std::string& name, const Bytes& content) const;

private:
    std::filesystem::path path_;
};

// Makes a new folder whose name starts with `prefix` in the system's temporary folder (/tmp
// here, so Unix socket paths inside stay short); empty on failure.
std::filesystem::path make_temp_dir(std::string_view prefix);

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// The whole file as bytes; empty when it cannot be read.
Bytes read_bytes(const std::filesystem::path& p);

// Content whose bytes differ at every chunk offset, so a shifted or repeated chunk shows;
// another `seed` gives other content of the same size.
Bytes patterned(std::size_t size, std::uint8_t seed = 0);

}  // namespace dovan::test
