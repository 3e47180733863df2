#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/utf8_path.h"

namespace dovan {
namespace {

namespace fs = std::filesystem;

// A name made on disk from UTF-8 text is found again under the same text, whatever code page
// the system would use for narrow strings.
TEST(Utf8Path, ChineseAndEmojiNamesRoundTripThroughTheFileSystem) {
    const fs::path dir = fs::temp_directory_path() / "dovan-utf8-path-test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string name : {"电脑-三块.bin", "photo 🙂.jpg", "plain.txt"}) {
        const fs::path p = utf8_path(name);
        EXPECT_EQ(path_utf8(p), name);
        std::ofstream(dir / p) << "x";
    }
    std::set<std::string> seen;
    for (const auto& e : fs::directory_iterator(dir)) seen.insert(path_utf8(e.path().filename()));
    EXPECT_EQ(seen, (std::set<std::string>{"电脑-三块.bin", "photo 🙂.jpg", "plain.txt"}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace dovan
