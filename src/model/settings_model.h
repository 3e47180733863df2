// The user's settings as the window shows and edits them, and the feature switches loaded
// at start.
#pragma once

#include <cstdint>
#include <string>

namespace dovan {

// The user's settings as the window shows and edits them.
struct UiSettings {
    bool toast_enabled = true;
    bool toast_show_content = true;
    bool clip_sync = true;
    bool auto_connect = true;
    bool debug_enabled = false;
    std::uint8_t theme = 0;           // 0 follow system, 1 light, 2 dark
    std::uint8_t close_behavior = 0;  // 0 ask, 1 minimize to tray, 2 exit
    bool feat_notifications = true;
    bool feat_clipboard = true;
    bool feat_file_transfer = true;
    bool feat_media = true;
    bool feat_album = true;
    std::string inbox;
    // The autostart entry as last read back from the system.
    bool autostart_present = false;
    bool autostart_ours = false;
};

// The feature switches as they were at start; later changes wait for a restart.
struct LoadedModules {
    std::uint8_t bits = 0;

    static constexpr std::uint8_t kNotifications = 1u << 0;
    static constexpr std::uint8_t kClipboard = 1u << 1;
    static constexpr std::uint8_t kFileTransfer = 1u << 2;
    static constexpr std::uint8_t kMedia = 1u << 3;
    static constexpr std::uint8_t kAlbum = 1u << 4;

    static LoadedModules from(const UiSettings& s);

    bool notifications() const { return bits & kNotifications; }
    bool clipboard() const { return bits & kClipboard; }
    bool file_transfer() const { return bits & kFileTransfer; }
    bool media() const { return bits & kMedia; }
    bool album() const { return bits & kAlbum; }
    bool operator==(const LoadedModules&) const = default;
};

struct SettingsModel {
    UiSettings settings;
};

}  // namespace dovan
