// The clipboard page's last texts each way, the text this program itself put on the local
// clipboard, and the text the user asks to send.
#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"

namespace dovan {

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

}  // namespace dovan
