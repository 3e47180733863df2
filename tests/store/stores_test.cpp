// The text tables of the stores, the same on every system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/stores.h"

namespace dovan {
namespace {

// ---- trusted_peers.tsv and peer_names.tsv ----

TEST(TrustedPeersText, ReadsHandEditedFilesByTheRules) {
    const std::string text =
        "  # a comment with leading blanks\n"
        "ABCDEF0123456789\tMy Phone\r\n"
        "0123456789abcde\tfifteen digits\n"
        "0123456789abcdeg\tnot hex\n"
        "\n"
        "   \t  \n"
        "abcdef0123456789\tsecond copy loses\n"
        " 1111111111111111 \t  Padded Name \r\r\n"
        "2222222222222222\n"
        "3333333333333333\tname\twith tab\n"
        "#4444444444444444\tcommented\n"
        "5555555555555555\t\xe3\x80\x80Wide blank\xe3\x80\x80";
    const std::vector<TrustedPeer> expected = {
        {"abcdef0123456789", "My Phone"},
        {"1111111111111111", "Padded Name"},
        {"2222222222222222", ""},
        {"3333333333333333", "name\twith tab"},
        {"5555555555555555", "Wide blank"},
    };
    EXPECT_EQ(parse_trusted_peers(text), expected);
}

TEST(TrustedPeersText, WritesSortedLowerCaseWithControlsAsSpaces) {
    const std::vector<TrustedPeer> peers = {
        {"ffff000000000000", "Last"},
        {"ABCDEF0123456789", "Tab\tIn\r\nName "},
        {"0000000000000001", ""},
        {"not-a-fingerprint", "dropped"},
    };
    const std::string text = format_trusted_peers(peers);
    EXPECT_EQ(text,
              "0000000000000001\t\n"
              "abcdef0123456789\tTab In  Name\n"
              "ffff000000000000\tLast\n");
    const auto back = parse_trusted_peers(text);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1], (TrustedPeer{"abcdef0123456789", "Tab In  Name"}));
}

TEST(PeerNamesText, NeedsATabAndBothParts) {
    const std::string text =
        "#0000000000000000\tcommented\n"
        "no tab here\n"
        "\tno fingerprint\n"
        "ffff\t   \n"
        " anything goes \t Pixel 8 \r\n"
        "\n"
        "ABC\tName\twith tab";
    const std::vector<PeerName> expected = {{"anything goes", "Pixel 8"},
                                            {"ABC", "Name\twith tab"}};
    EXPECT_EQ(parse_peer_names(text), expected);
}

}  // namespace
}  // namespace dovan
