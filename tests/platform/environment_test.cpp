#include <gtest/gtest.h>

#include "platform/environment.h"

namespace dovan {
namespace {

// Folders under a Chinese user name reach the program through these variables.
TEST(Environment, ChineseValuesRoundTripAndRemovalIsSeen) {
    const char* name = "DOVAN_ENVIRONMENT_TEST";
    set_env_text(name, std::string("C:\\Users\\张三\\AppData"));
    EXPECT_EQ(env_text(name), std::optional<std::string>("C:\\Users\\张三\\AppData"));
    set_env_text(name, std::nullopt);
    EXPECT_EQ(env_text(name), std::nullopt);
}

#ifndef _WIN32
// Windows reads its own wide copy of the command line instead of argv.
TEST(Environment, ArgumentsLeaveOutTheProgramName) {
    char program[] = "dovan";
    char first[] = "--headless";
    char* argv[] = {program, first, nullptr};
    EXPECT_EQ(program_arguments(2, argv), std::vector<std::string>{"--headless"});
    EXPECT_TRUE(program_arguments(1, argv).empty());
}
#endif

}  // namespace
}  // namespace dovan
