// The clipboard page's last texts each way, the text this program itself put on the local
// clipboard, the text the user asks to send, what the feed says of them, and the switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace dovan {

// The switch (feat_clipboard in settings.ini): its bit among the loaded modules, and whether
// it is on before the user chooses.
inline constexpr std::uint8_t kClipboardModuleBit = 1u << 1;
inline constexpr bool kClipboardOnByDefault = true;

struct SelfWrittenClipboard {
    std::string text;
    // Set for copy actions, which show the "copied" hint for a while.
    std::optional<Instant> at;
};

struct ClipboardRequests {
    std::optional<std::string> send_clipboard;

    bool empty() const { return !send_clipboard; }
};

struct ClipboardModel {
    std::optional<SelfWrittenClipboard> self_clipboard;
    std::string clip_last_received;
    std::string clip_last_sent;
};

namespace feed {

struct ClipboardReceived {
    std::string text;
};
struct LocalClipboard {
    std::string text;  // the program itself wrote the local clipboard
};

}  // namespace feed

}  // namespace dovan
