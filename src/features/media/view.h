// What the phone is playing, the command the user gives it, what the feed says of it, and
// its switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dovan {

// The switch (feat_media in settings.ini): its bit among the loaded modules, and whether
// it is on before the user chooses.
inline constexpr std::uint8_t kMediaModuleBit = 1u << 3;
inline constexpr bool kMediaOnByDefault = true;

struct MediaView {
    std::string title;
    std::string artist;
    std::string album;
    std::string package;
    bool playing = false;
    std::uint64_t position_ms = 0;
    std::uint64_t duration_ms = 0;
    std::int32_t speed_percent = 100;
    std::int32_t volume = -1;  // negative: not reported
};

struct MediaCommandRequest {
    std::int32_t action = 0;
    std::int32_t volume = 0;
    std::int64_t delta_ms = 0;
};

struct MediaRequests {
    std::optional<MediaCommandRequest> media;

    bool empty() const { return !media; }
};

struct MediaModel {
    std::optional<MediaView> media;
};

namespace feed {

struct MediaStored {
    bool playing = false;
    std::uint64_t position_ms = 0;
    std::uint64_t duration_ms = 0;
    std::int32_t volume = -1;
    std::string package;
    std::string title;
    std::string artist;
    std::string album;
};

}  // namespace feed

}  // namespace dovan
