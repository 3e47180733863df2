// The settings text, the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "app/settings.h"
#include "common/text.h"

namespace dovan {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct ParseCase {
    const char* what;
    std::string text;
    std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST(SettingsText, ReadsHandEditedFilesByTheRules) {
    const ParseCase cases[] = {
        {"empty file", "", [](Settings&) {}},
        {"byte-order mark", "\xEF\xBB\xBFtoast_enabled=0\n", [](Settings& s) { s.toast_enabled = false; }},
        {"only the album switch", "feat_album=0", [](Settings& s) { s.features.set(kAlbumModuleBit, false); }},
        {"only 1 means on", "toast_enabled = true\nautostart=yes\ndebug_enabled= 1 \n",
         [](Settings& s) {
             s.toast_enabled = false;
             s.debug_enabled = true;
         }},
        {"blank-led comment and bare key",
         "  #toast_enabled=0\ntoast_enabled\nclip_sync\r\n# clip_sync=0\n", [](Settings&) {}},
        {"keys are case-sensitive", "Toast_Enabled=0\nTHEME=dark\n", [](Settings&) {}},
        {"theme in any case", "theme = Dark\r\n", [](Settings& s) { s.theme = Theme::Dark; }},
        {"unknown theme", "theme=dark\ntheme=blue\n", [](Settings&) {}},
        {"light and exit", "theme=LIGHT\nclose_behavior=Exit\n",
         [](Settings& s) {
             s.theme = Theme::Light;
             s.close_behavior = CloseBehavior::Exit;
         }},
        {"close behaviours", "close_behavior=minimize\nclose_behavior=close\n", [](Settings&) {}},
        {"later line wins", "auto_connect=0\nauto_connect=1\nfeat_media=1\nfeat_media=0\n",
         [](Settings& s) { s.features.set(kMediaModuleBit, false); }},
        {"inbox splits at the first =", "inbox =  /data/a=b c  \r\n",
         [](Settings& s) { s.inbox = "/data/a=b c"; }},
        {"CRLF and blank lines", "\r\n\r\nfeat_clipboard=0\r\n   \r\nfeat_notifications=0\r\n",
         [](Settings& s) {
             s.features.set(kClipboardModuleBit, false);
             s.features.set(kNotificationsModuleBit, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings expected;
        c.expect(expected);
        bool utf8 = false;
        EXPECT_EQ(parse_settings(c.text, &utf8), expected);
        EXPECT_TRUE(utf8);
    }
}

TEST(SettingsText, WritesTheFourteenLinesInOrder) {
    Settings s;
    EXPECT_EQ(format_settings(s),
              "toast_enabled=1\ntoast_show_content=1\nclip_sync=1\ntheme=system\n"
              "debug_enabled=0\nfeat_notifications=1\nfeat_clipboard=1\nfeat_file_transfer=1\n"
              "feat_media=1\nfeat_album=1\ninbox=\nauto_connect=1\nautostart=0\n"
              "close_behavior=ask\n");

    // Every field flipped away from its default survives the trip, except the line
    // breaks an inbox path can never keep.
    s = {false, false, false, Theme::Dark, true, FeatureFlags{0}, "D:\\收件\r\n箱", false, true, CloseBehavior::Minimize};
    const std::string text = format_settings(s);
    EXPECT_NE(text.find("inbox=D:\\收件箱\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
    s.inbox = "D:\\收件箱";
    EXPECT_EQ(parse_settings(text), s);
    s.theme = Theme::Light;
    s.close_behavior = CloseBehavior::Exit;
    EXPECT_EQ(parse_settings(format_settings(s)), s);
}

TEST(SettingsText, FeatureMaskHasOneBitPerSwitch) {
    Settings s;
    EXPECT_EQ(feature_mask(s), 0x1f);
    s.features.set(kAlbumModuleBit, false);
    EXPECT_EQ(feature_mask(s), 0x0f);
    s = parse_settings("feat_notifications=0\nfeat_media=0");
    EXPECT_EQ(feature_mask(s), kClipboardModuleBit | kFileTransferModuleBit | kAlbumModuleBit);
}

// Each switchable feature is read, written and set under its own key, and touches its own bit
// only.
TEST(SettingsText, EachFeatureSwitchHasItsKeyAndItsBit) {
    for (const FeatureSwitch& f : kFeatureSwitches) {
        SCOPED_TRACE(std::string(f.key));
        Settings expected;
        expected.features.bits = static_cast<std::uint8_t>(default_feature_bits() & ~f.bit);
        const Settings read = parse_settings(std::string(f.key) + "=0\n");
        EXPECT_EQ(read, expected);

        const auto pairs = settings_pairs(read);
        for (const FeatureSwitch& other : kFeatureSwitches) {
            const auto line = std::find_if(pairs.begin(), pairs.end(), [&](const auto& kv) { return kv.first == other.key; });
            ASSERT_NE(line, pairs.end()) << other.key;
            EXPECT_EQ(line->second, &other == &f ? "0" : "1") << other.key;
        }

        UiSettings mirror = ui_settings_from(Settings{});
        EXPECT_EQ(set_ui_setting(mirror, f.key, "0"), std::nullopt);
        EXPECT_EQ(mirror.features, expected.features);
        EXPECT_EQ(set_ui_setting(mirror, f.key, "on"), std::string(f.key) + " takes 0 or 1");
        EXPECT_EQ(mirror.features, expected.features);
        EXPECT_EQ(settings_with(Settings{}, mirror), expected);
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPiece) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain 文字", "plain 文字"},
        {"\xE6\x96", kReplacement},                                           // cut-off character
        {"a\xE6\x96z", std::string("a") + kReplacement + "z"},                // cut-off in the middle
        {"\xC0\x80", std::string(kReplacement) + kReplacement},               // overlong
        {"\xED\xA0\x80", std::string(kReplacement) + kReplacement + kReplacement},  // surrogate
        {"\xF4\x90\x80\x80", std::string(kReplacement) + kReplacement + kReplacement + kReplacement},
        {"\xF0\x9F\x98\x80\xFF", std::string("\xF0\x9F\x98\x80") + kReplacement},
        {"\xCF\xC2\xD4\xD8", std::string(kReplacement) + kReplacement + kReplacement + kReplacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string got = utf8_lossy(c.in);
        EXPECT_EQ(got, c.out);
        EXPECT_TRUE(utf8_valid(got));
    }
}

}  // namespace
}  // namespace dovan
