// The Windows clipboard as plain text (CF_UNICODETEXT). Changes made by other programs are
// heard through a clipboard-format listener on a message-only window that runs on a thread
// of its own; the program's own writes are recognised by the clipboard's sequence number
// and not reported.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace dovan {

// None when the listener window cannot be made.
std::unique_ptr<Clipboard> open_windows_clipboard();

}  // namespace dovan
