// The switch over the user's Run value: written, read back and judged, hand-written values
// classified, and removal of a value that is gone succeeds silently.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "shell/host/autostart.h"

namespace dovan {
namespace {

class RunValueTest : public ::testing::Test {
protected:
    // A key of the test's own, so the user's real Run key is never touched.
    std::wstring key = L"Software\\DovanTest-" + std::to_wstring(std::random_device{}()) + L"\\Run";
    std::string program = "C:\\apps\\dovan.exe";
    AutostartPlace place{std::filesystem::path(key + L"\\Dovan"), [this]() -> Result<std::string> { return program; }};
    SharedUi ui;
    std::vector<bool> saved;
    std::function<void(bool)> save = [this](bool present) { saved.push_back(present); };

    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, key.substr(0, key.rfind(L'\\')).c_str());
    }
    AutostartState flags() {
        auto g = ui.lock();
        return {g->settings.autostart_present, g->settings.autostart_ours};
    }
    void write_value(const std::wstring& data) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Dovan", REG_SZ, data.c_str(),
                                  static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    std::optional<std::wstring> stored() {
        wchar_t buf[512];
        DWORD size = sizeof buf;
        DWORD type = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Dovan", RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS)
            return std::nullopt;
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        return std::wstring(buf);
    }
};

TEST_F(RunValueTest, OnOffAndReadBack) {
    set_autostart(place, true, ui, save);
    EXPECT_EQ(stored(), std::optional<std::wstring>(L"\"C:\\apps\\dovan.exe\" --minimized"));
    EXPECT_EQ(flags(), (AutostartState{true, true}));
    EXPECT_EQ(autostart_description(flags()), "登录 Windows 后自动启动，且不显示主窗口");

    set_autostart(place, false, ui, save);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(flags(), (AutostartState{false, false}));
    EXPECT_EQ(autostart_description(flags()), "登录 Windows 后不自动启动");
    // Already gone: switching off again succeeds silently and saves nothing new.
    set_autostart(place, false, ui, save);
    EXPECT_EQ(saved, (std::vector<bool>{true, false}));
    EXPECT_TRUE(ui.lock()->notices.empty());
}

TEST_F(RunValueTest, HandWrittenValuesAreJudgedAgainstTheProgram) {
    struct Case {
        const wchar_t* data;
        AutostartState state;
    } cases[] = {
        {L"\"C:\\Apps\\DOVAN.EXE\" --MINIMIZED", {true, true}},
        {L"C:\\apps\\dovan.exe --minimized", {true, true}},
        {L"\"C:\\apps\\dovan.exe\"", {true, false}},
        {L"\"D:\\other\\dovan.exe\" --minimized", {true, false}},
        {L"   ", {false, false}},
    };
    for (const auto& c : cases) {
        write_value(c.data);
        const auto state = read_autostart(place);
        ASSERT_TRUE(state.ok()) << state.error().text;
        EXPECT_EQ(*state, c.state);
    }
    // A value that is not ours shows as such, and one click removes it.
    write_value(L"\"C:\\apps\\dovan.exe\"");
    refresh_autostart(place, ui, save);
    EXPECT_EQ(autostart_description(flags()), "当前启动项不是本机写入的内容");
    set_autostart(place, !flags().present, ui, save);
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(RunValueTest, ChinesePathsAreStoredAsTextAndStrangeOnesRefused) {
    program = "C:\\程序\\多万\\dovan.exe";
    set_autostart(place, true, ui, save);
    EXPECT_EQ(stored(), std::optional<std::wstring>(L"\"C:\\\u7a0b\u5e8f\\\u591a\u4e07\\dovan.exe\" --minimized"));
    EXPECT_EQ(flags(), (AutostartState{true, true}));

    program = "C:\\we\"ird\\dovan.exe";
    ASSERT_FALSE(write_autostart(place, true));
    EXPECT_EQ(write_autostart(place, true).error().text, "当前程序路径含无法写入注册表的字符");
}

}  // namespace
}  // namespace dovan
