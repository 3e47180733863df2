// The user's settings as the window shows and edits them, the features the user can switch
// off, and the switches loaded at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "features/album/view.h"
#include "features/clipboard/view.h"
#include "features/file_transfer/view.h"
#include "features/media/view.h"
#include "features/notifications/view.h"

namespace dovan {

// A feature the user can switch off: its key in settings.ini, its bit among the loaded
// modules, and whether it is on before the user chooses.
struct FeatureSwitch {
    std::string_view key;
    std::uint8_t bit = 0;
    bool on_by_default = true;
};

// One row per switchable feature, in the order settings.ini lists them.
inline constexpr FeatureSwitch kFeatureSwitches[] = {
    {"feat_notifications", kNotificationsModuleBit, kNotificationsOnByDefault},
    {"feat_clipboard", kClipboardModuleBit, kClipboardOnByDefault},
    {"feat_file_transfer", kFileTransferModuleBit, kFileTransferOnByDefault},
    {"feat_media", kMediaModuleBit, kMediaOnByDefault},
    {"feat_album", kAlbumModuleBit, kAlbumOnByDefault},
};

constexpr bool feature_bits_distinct() {
    std::uint8_t seen = 0;
    for (const auto& f : kFeatureSwitches) {
        if (f.bit == 0 || (f.bit & (f.bit - 1)) != 0 || (seen & f.bit) != 0) return false;
        seen |= f.bit;
    }
    return true;
}
static_assert(feature_bits_distinct(), "each switchable feature has a bit of its own");

constexpr std::uint8_t default_feature_bits() {
    std::uint8_t bits = 0;
    for (const auto& f : kFeatureSwitches)
        if (f.on_by_default) bits |= f.bit;
    return bits;
}

// Which features are switched on, one bit each as kFeatureSwitches places them.
struct FeatureFlags {
    std::uint8_t bits = default_feature_bits();

    bool on(std::uint8_t bit) const { return (bits & bit) != 0; }
    void set(std::uint8_t bit, bool on) { bits = static_cast<std::uint8_t>(on ? bits | bit : bits & ~bit); }
    bool operator==(const FeatureFlags&) const = default;
};

// The switch stored under `key`, if a feature has that key.
constexpr const FeatureSwitch* feature_switch(std::string_view key) {
    for (const auto& f : kFeatureSwitches)
        if (f.key == key) return &f;
    return nullptr;
}

// The user's settings as the window shows and edits them.
struct UiSettings {
    bool toast_enabled = true;
    bool toast_show_content = true;
    bool clip_sync = true;
    bool auto_connect = true;
    bool debug_enabled = false;
    std::uint8_t theme = 0;           // 0 follow system, 1 light, 2 dark
    std::uint8_t close_behavior = 0;  // 0 ask, 1 minimize to tray, 2 exit
    FeatureFlags features;
    std::string inbox;
    // The autostart entry as last read back from the system.
    bool autostart_present = false;
    bool autostart_ours = false;
};

// The feature switches as they were at start; later changes wait for a restart.
struct LoadedModules {
    std::uint8_t bits = 0;

    static LoadedModules from(const UiSettings& s) { return LoadedModules{s.features.bits}; }

    bool has(std::uint8_t bit) const { return (bits & bit) != 0; }
    bool notifications() const { return has(kNotificationsModuleBit); }
    bool clipboard() const { return has(kClipboardModuleBit); }
    bool file_transfer() const { return has(kFileTransferModuleBit); }
    bool media() const { return has(kMediaModuleBit); }
    bool album() const { return has(kAlbumModuleBit); }
    bool operator==(const LoadedModules&) const = default;
};

struct SettingsModel {
    UiSettings settings;
};

}  // namespace dovan
