// A folder of the test's own under the system's temporary folder, with helpers that write
// and read through the standard library, so the file code is checked against another reader.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

#include "common/utf8_path.h"
#include "platform/files.h"
#include "platform/scratch_fixture.h"

namespace dovan::test {

class Files : public ScratchTest {
protected:
    // `name` is UTF-8.
    std::filesystem::path at(const std::string& name) const { return dir / utf8_path(name); }
    std::filesystem::path put(const std::string& name, const std::string& text) const {
        std::ofstream(at(name), std::ios::binary) << text;
        return at(name);
    }
    static std::string text_of(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A row of an open-for-read table: refused with `refused`, or opened and holding "abc".
    struct ReadCase {
        const char* name;
        files::ReadOptions options;
        std::optional<std::errc> refused;
    };
    void expect_reads(std::initializer_list<ReadCase> cases) const {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto f = files::open_read(at(c.name), c.options);
            EXPECT_EQ(f.ok() ? std::nullopt : std::optional(static_cast<std::errc>(f.error().code)), c.refused);
            if (f && c.refused == std::nullopt) {
                std::uint8_t buf[8];
                auto n = f->read(buf);
                ASSERT_TRUE(n.ok());
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "abc");
            }
        }
    }
};

// The std::errc a failure carries, or nothing for a success.
template <class R>
std::optional<std::errc> why(const R& r) {
    if (r.ok()) return std::nullopt;
    return static_cast<std::errc>(r.error().code);
}

}  // namespace dovan::test
