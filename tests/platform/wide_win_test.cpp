// Text across the W API boundary: UTF-8 and UTF-16 both ways, and command lines that the
// system splits back into the arguments they were made from.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/wide.h"

namespace dovan {
namespace {

TEST(Wide, TextRoundTripsAndBrokenInputBecomesReplacementCharacters) {
    for (const std::string text : {"", "plain", "电脑-三块.bin", "\xF0\x9F\x98\x80 beyond the BMP"}) {
        EXPECT_EQ(win::narrow(win::widen(text)), text) << text;
    }
    EXPECT_EQ(win::widen("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
    EXPECT_EQ(win::widen("a\xFF" "b"), std::wstring(L"a\xFFFD" L"b"));
    EXPECT_EQ(win::narrow(std::wstring(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");
}

TEST(Wide, CommandLineArgumentsComeBackAsTheyWere) {
    const std::vector<std::wstring> args = {
        L"plain",
        L"",
        L"two words",
        L"say \"hi\"",
        L"C:\\folder\\",
        L"C:\\with blank\\",
        L"\\\\server\\share\\a\\\\\"b",
        L"tab\there",
        L"电脑 文件.bin",
        L"\"",
    };
    std::wstring line;
    win::append_argument(line, L"C:\\Program Files\\Dovan\\dovan.exe");
    for (const auto& a : args) win::append_argument(line, a);

    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> back(argv, argv + n);
    LocalFree(argv);
    ASSERT_EQ(back.size(), args.size() + 1) << win::narrow(line);
    EXPECT_EQ(back[0], L"C:\\Program Files\\Dovan\\dovan.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << win::narrow(args[i]);
}

}  // namespace
}  // namespace dovan
