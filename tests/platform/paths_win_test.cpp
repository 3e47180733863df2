// A Chinese user name reaches the data folder whole: the wide environment is read.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/utf8_path.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dovan {
namespace {

TEST(PathsWin, ChineseAppDataSurvives) {
    const auto saved = env_text("APPDATA");
    // Set in UTF-16, as Windows hands the environment over.
    _wputenv_s(L"APPDATA", L"C:\\Users\\\u5c0f\u660e\\AppData\\Roaming");
    const auto text = env_text("APPDATA");
    const auto dir = data_folder();
    set_env_text("APPDATA", saved);
    ASSERT_EQ(text, std::optional<std::string>("C:\\Users\\小明\\AppData\\Roaming"));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(path_utf8(*dir), "C:\\Users\\小明\\AppData\\Roaming\\Dovan");
    EXPECT_EQ(env_text("DOVAN_SURELY_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace dovan
