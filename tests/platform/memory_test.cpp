#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace dovan {
namespace {

TEST(ResidentMemory, FollowsPagesTouched) {
    const auto before = resident_bytes();
    ASSERT_TRUE(before);
    constexpr std::size_t kSize = std::size_t{64} << 20;
    std::vector<char> block(kSize);
    std::memset(block.data(), 1, block.size());
    const auto after = resident_bytes();
    ASSERT_TRUE(after);
    // No upper bound: a sanitizer's shadow pages grow with the block too.
    EXPECT_GE(*after, *before + kSize / 2);
    EXPECT_EQ(block[kSize - 1], 1);
}

// Handing memory back never takes what is still in use.
TEST(ResidentMemory, ReleasingFreePagesKeepsLiveData) {
    keep_stream_buffers();
    std::vector<char> live(std::size_t{4} << 20, 7);
    {
        std::vector<char> freed(std::size_t{32} << 20, 1);
        EXPECT_EQ(freed.back(), 1);
    }
    release_free_memory();
    EXPECT_EQ(live.front(), 7);
    EXPECT_EQ(live.back(), 7);
    EXPECT_TRUE(resident_bytes().has_value());
}

}  // namespace
}  // namespace dovan
