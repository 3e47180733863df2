// The phone's album as the page shows it: a page of items, thumbnails, the selection and the
// drag-out, what the user asks of it, what the feed says of it, and its switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"

namespace dovan {

// The switch (feat_album in settings.ini): its bit among the loaded modules, and whether
// it is on before the user chooses.
inline constexpr std::uint8_t kAlbumModuleBit = 1u << 4;
inline constexpr bool kAlbumOnByDefault = true;

struct AlbumItemView {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::uint64_t mtime_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t kind = 0;
    std::uint64_t duration_ms = 0;
};

struct ThumbnailEntry {
    // The JPEG bytes, or the text the cell shows instead.
    std::variant<Bytes, std::string> content;
    Instant last_used{};
};

// The drag-out of the current batch: files still coming, ready to drag, or failed.
struct DragStatus {
    enum class Kind : std::uint8_t { Pending, Ready, Failed };
    Kind kind = Kind::Pending;
    std::string text;  // the path when ready, why not when failed
};

struct AlbumView {
    std::vector<AlbumItemView> items;
    std::uint32_t total = 0;
    std::uint32_t page = 0;
    std::uint32_t per_page = 0;
    std::vector<std::uint64_t> selection;
    bool loading = false;
    std::string error;
    std::unordered_map<std::uint64_t, ThumbnailEntry> thumbnails;
    // The ids the window shows cells for and wants thumbnails of.
    std::vector<std::uint64_t> thumbnail_queue;
    std::int32_t scroll = 0;
    std::uint64_t generation = 0;
    // Full-size files fetched for dragging out, by item id (filled by the album feature).
    std::unordered_map<std::uint64_t, std::string> drag_files;
    std::uint32_t thumbs_in_flight = 0;
    std::optional<DragStatus> drag;
};

struct AlbumPageRequest {
    std::uint32_t page = 0;
    std::uint32_t per_page = 0;
};

// The window chose the folder before asking.
struct AlbumExportRequest {
    std::string folder;
    std::vector<std::uint64_t> ids;
};

struct AlbumRequests {
    std::optional<AlbumPageRequest> album_page;
    std::optional<AlbumExportRequest> album_export;
    std::optional<std::vector<std::uint64_t>> album_drag;
    std::optional<std::uint64_t> thumbnail_wanted;

    bool empty() const { return !album_page && !album_export && !album_drag && !thumbnail_wanted; }
};

struct AlbumModel {
    AlbumView album;
};

namespace feed {

struct AlbumList {
    std::uint32_t page = 0;
    std::uint32_t total = 0;
    std::uint32_t count = 0;
    std::string error;
};
struct Thumb {
    std::uint64_t id = 0;
    std::optional<std::size_t> bytes;  // the image's size, or nothing and `error`
    std::string error;
};
struct Drag {
    bool ready = false;
    std::string text;  // the path when ready, else why not
};

}  // namespace feed

}  // namespace dovan
