// The settings file on Linux: reading, saving and keeping damaged files aside.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings.h"
#include "store/stores.h"
#include "support/temp_data_dir.h"

namespace dovan {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDataDir;

constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr const char* kAnsiLine =
    "[Dovan] settings.ini 不是 UTF-8（多半是被记事本按 ANSI 存过）：开关按能读出的部分保留，"
    "中文目录名可能变成乱码\n";
using SettingsFile = TempDataDir;

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_));  // reading never creates the directory
}

TEST_F(SettingsFile, AnsiFileKeepsItsSwitchesAndSaysSo) {
    // "inbox=D:\下载" as a GBK editor would store it.
    put(kSettingsIni, "toast_enabled=0\r\ninbox=D:\\\xCF\xC2\xD4\xD8\r\nfeat_media=0\r\n");
    ::testing::internal::CaptureStderr();
    const Settings s = load_settings(dir_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kAnsiLine);
    EXPECT_FALSE(s.toast_enabled);
    EXPECT_FALSE(s.features.on(kMediaModuleBit));
    EXPECT_TRUE(s.clip_sync);
    EXPECT_EQ(s.inbox, std::string("D:\\") + kReplacement + kReplacement + kReplacement +
                           kReplacement);
}

TEST_F(SettingsFile, UnreadableFileGivesDefaultsWithAConsoleLine) {
    fs::create_directories(path(kSettingsIni));  // a folder cannot be read as a file
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Dovan] 设置文件读不出来，这次按默认值运行：" + path(kSettingsIni).string() + "\n");

    // A FIFO must not stall start-up waiting for a writer that never comes.
    fs::remove(path(kSettingsIni));
    ASSERT_EQ(::mkfifo(path(kSettingsIni).c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("设置文件读不出来"), std::string::npos);
}

// A settings file no save of ours could make (a sparse one costs no disk) is not read: it
// is kept aside, the defaults apply, and the line names where it went.
TEST_F(SettingsFile, AnOversizedFileIsKeptAsideUnreadAndGivesDefaults) {
    for (const std::uint64_t size : {kMaxTableFileBytes + 1, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(size);
        fs::remove_all(dir_);
        put(kSettingsIni, "clip_sync=0\ntoast_enabled=0\n");
        ASSERT_EQ(::truncate(path(kSettingsIni).c_str(), static_cast<off_t>(size)), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(load_settings(dir_), Settings{});
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(path(kSettingsIni)));
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir_)) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].filename().string().starts_with("settings.ini.damaged-")) << aside[0];
        EXPECT_EQ(fs::file_size(aside[0]), size);
        EXPECT_EQ(said, "[Dovan] 设置文件读不出来，这次按默认值运行：" + aside[0].string() + "\n");
    }
    // At the limit the file is still read.
    put(kSettingsIni, "clip_sync=0\n" + std::string(kMaxTableFileBytes - 13, '#') + "\n");
    ASSERT_EQ(fs::file_size(path(kSettingsIni)), kMaxTableFileBytes);
    EXPECT_FALSE(load_settings(dir_).clip_sync);
}

TEST_F(SettingsFile, SaveAndLoadRoundTripExactly) {
    Settings s;
    s.theme = Theme::Dark;
    s.clip_sync = false;
    s.features.set(kFileTransferModuleBit, false);
    s.inbox = "/srv/收件 箱\nsecond line";
    s.close_behavior = CloseBehavior::Exit;
    save_settings(dir_, s);
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_FALSE(fs::exists(path(kSettingsTmp)));
    EXPECT_EQ(get(kSettingsIni), format_settings(s));

    s.inbox = "/srv/收件 箱second line";
    EXPECT_EQ(load_settings(dir_), s);
    save_settings(dir_, load_settings(dir_));
    EXPECT_EQ(get(kSettingsIni), format_settings(s));
}

TEST_F(SettingsFile, AFailedTemporaryWriteLeavesTheOldFile) {
    Settings old;
    old.theme = Theme::Light;
    save_settings(dir_, old);
    const std::string before = get(kSettingsIni);
    Settings changed;
    changed.autostart = true;

    const struct {
        const char* what;
        std::function<void(const fs::path&)> block;
    } cases[] = {
        {"tmp is a folder", [](const fs::path& tmp) { fs::create_directories(tmp / "x"); }},
        {"disk full", [](const fs::path& tmp) { fs::create_symlink("/dev/full", tmp); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path(kSettingsTmp));
        c.block(path(kSettingsTmp));
        save_settings(dir_, changed);
        EXPECT_EQ(get(kSettingsIni), before);
        EXPECT_EQ(load_settings(dir_), old);
    }
}

TEST_F(SettingsFile, NoUsableDataDirectoryIsHarmless) {
    fs::create_directories(root_);
    std::ofstream(root_ / "plainfile") << "x";
    const fs::path blocked = root_ / "plainfile" / "Dovan";
    Settings s;
    s.debug_enabled = true;
    save_settings(blocked, s);
    EXPECT_EQ(load_settings(blocked), Settings{});

    // None found, or a relative one: nothing is written into the working directory.
    for (const fs::path& none : {fs::path{}, fs::path("settings-dir")}) {
        save_settings(none, s);
        EXPECT_EQ(load_settings(none), Settings{});
        EXPECT_FALSE(fs::exists(none / "settings.ini"));
    }
}

TEST(DefaultInbox, FollowsTheProfileThenHome) {
    ScopedEnv env;
    const struct {
        std::optional<std::string> profile, home;
        std::string expected;
    } cases[] = {
        {"C:\\Users\\me\\/", "/home/me", "C:\\Users\\me\\Downloads\\Dovan"},
        {"C:\\Users\\me", std::nullopt, "C:\\Users\\me\\Downloads\\Dovan"},
        {"  ", "/home/me/", "/home/me/Downloads/Dovan"},
        {std::nullopt, "/home/me", "/home/me/Downloads/Dovan"},
        {std::nullopt, std::nullopt, "Dovan"},
        {"", " ", "Dovan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv::set("USERPROFILE", c.profile);
        ScopedEnv::set("HOME", c.home);
        EXPECT_EQ(default_inbox(), c.expected);
        Settings s;
        EXPECT_EQ(effective_inbox(s), c.expected);
        s.inbox = "/chosen";
        EXPECT_EQ(effective_inbox(s), "/chosen");
    }
}

}  // namespace
}  // namespace dovan
