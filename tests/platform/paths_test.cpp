// Where the data folder and the inbox are found: the environment first, as tests and the
// demo set it, and never the working folder.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/utf8_path.h"
#include "platform/environment.h"

namespace dovan {
namespace {

namespace fs = std::filesystem;

void set_env(const char* name, const std::optional<std::string>& value) { set_env_text(name, value); }

// Puts the variables back as they were.
class PathsEnv : public ::testing::Test {
protected:
    static constexpr const char* kNames[] = {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"};
    void SetUp() override {
        for (const char* n : kNames) saved_.push_back(env_text(n));
    }
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) set_env(kNames[i], saved_[i]);
    }
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(PathsEnv, DataFolderTakesAppDataThenLocalAppData) {
    const std::string app = path_utf8(fs::temp_directory_path() / "app");
    const std::string local = path_utf8(fs::temp_directory_path() / "local");
    struct Case {
        const char* what;
        std::optional<std::string> appdata, localappdata;
        std::string base;  // empty: the system's fallback, not either variable
    } cases[] = {
        {"APPDATA wins", app, local, app},
        {"blank APPDATA", "   ", local, local},
        {"padded APPDATA", " " + app + "\t", std::nullopt, app},
        {"relative APPDATA", "appdata", local, local},
        {"APPDATA not UTF-8", "\xff" + app, local, local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_env("APPDATA", c.appdata);
        set_env("LOCALAPPDATA", c.localappdata);
        const auto dir = data_folder();
        ASSERT_TRUE(dir.ok()) << dir.error().text;
        EXPECT_EQ(*dir, utf8_path(c.base) / "Dovan");
    }
}

TEST_F(PathsEnv, NoUsableVariableNeverMeansTheWorkingFolder) {
    set_env("APPDATA", std::nullopt);
    set_env("LOCALAPPDATA", " ");
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("HOME", "relative/home");
    const auto dir = data_folder();
#ifdef _WIN32
    // The user's roaming application data, as the shell keeps it.
    ASSERT_TRUE(dir.ok()) << dir.error().text;
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "Dovan");
#else
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().text, kNoDataFolder);
#endif
}

TEST_F(PathsEnv, InboxFollowsTheProfile) {
    set_env("USERPROFILE", "C:\\Users\\小明\\");
    EXPECT_EQ(default_inbox_folder(), "C:\\Users\\小明\\Downloads\\Dovan");
}

}  // namespace
}  // namespace dovan
