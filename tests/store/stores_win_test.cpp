// The identity files on Windows: sealed with DPAPI, opened again on the next start, and a
// blob that does not open (another account's, or damaged) kept aside, never silently lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/utf8_path.h"
#include "platform/protect.h"
#include "store/stores.h"

namespace dovan {
namespace {

namespace fs = std::filesystem;

class IdentityFilesWin : public ::testing::Test {
protected:
    void SetUp() override {
        // A Chinese folder name: every path on the way must stay UTF-16.
        root_ = fs::temp_directory_path() / ("dovan_store_" + std::to_string(std::random_device{}()));
        dir_ = root_ / utf8_path("数据") / "Dovan";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string get(const char* name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void put(const char* name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    int kept_aside(const char* name) const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            if (path_utf8(e.path().filename()).starts_with(std::string(name) + ".damaged-")) ++n;
        return n;
    }
    fs::path root_, dir_;
};

TEST_F(IdentityFilesWin, KeysAreSealedAndOpenAgainOnTheNextStart) {
    auto first = load_local_stores(dir_);
    ASSERT_TRUE(first.ok()) << first.error().text;
    const std::string channel_blob = get(kIdentityBin);
    // The file is the sealed blob, not the key.
    EXPECT_GT(channel_blob.size(), kChannelKeyLen);
    EXPECT_EQ(channel_blob.find(std::string(first->channel_key.begin(), first->channel_key.end())), std::string::npos);
    const auto opened = unprotect_secret(as_bytes(channel_blob));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, first->channel_key);

    auto second = load_local_stores(dir_);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ(second->channel_key, first->channel_key);
    EXPECT_EQ(second->own_fingerprint, first->own_fingerprint);
    EXPECT_EQ(get(kIdentityBin), channel_blob);
}

TEST_F(IdentityFilesWin, ABlobThatDoesNotOpenIsKeptAsideAndReplaced) {
    ASSERT_TRUE(load_channel_key(dir_).ok());
    // A seal DPAPI refuses, cut short here: wine does not check the end of a blob.
    std::string foreign = get(kIdentityBin);
    foreign.resize(foreign.size() / 2);
    put(kIdentityBin, foreign);
    const auto key = load_channel_key(dir_);
    ASSERT_TRUE(key.ok()) << key.error().text;
    EXPECT_EQ(kept_aside(kIdentityBin), 1);
    const auto reopened = unprotect_secret(as_bytes(get(kIdentityBin)));
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(*reopened, *key);

    // The older text generation is taken over and sealed.
    fs::remove(dir_ / kIdentityBin);
    const std::string hex(64, 'a');
    put(kIdentityHex, hex + "\r\n");
    const auto taken = load_channel_key(dir_);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, Bytes(32, 0xaa));
    EXPECT_FALSE(fs::exists(dir_ / kIdentityHex));
    EXPECT_EQ(*unprotect_secret(as_bytes(get(kIdentityBin))), Bytes(32, 0xaa));
}

}  // namespace
}  // namespace dovan
