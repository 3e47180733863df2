#include "session/routes.h"

#include <algorithm>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace dovan {

namespace {

template <class M>
std::optional<AppEvent> decode_as(std::uint8_t wire_type, ByteView body, std::string& error) {
    auto msg = decode_message<M>(body);
    if (!msg) {
        error = msg.error().display();
        return std::nullopt;
    }
    return AppEvent{AppEventKind::Message, BusinessMessage{wire_type, MessageEvent<M>{std::move(*msg)}}};
}

constexpr const char* kAlbumError = "相册消息(0x{})解析失败: {}";

const BusinessRoute kRoutes[] = {
    // Handled by the engine's own rules.
    {FILE_RESUME, false, nullptr, "续传请求信封解析失败: {}", "", {}},
    {CLIPBOARD_PUSH, false, nullptr, "剪贴板信封解析失败: {}", "", {}},
    {FILE_META, false, nullptr, "文件元信息信封解析失败: {}", "", {}},
    {FILE_CHUNK, false, nullptr, "文件分块信封解析失败: {}", "", {}},
    {FILE_DONE, false, nullptr, "文件结束信封解析失败: {}", "", {}},
    {FILE_CANCEL, false, nullptr, "取消帧信封解析失败: {}", "", {}},
    // Passed on to their module.
    {CONFIG_SYNC, false, decode_as<pb::ConfigSync>, "配置同步信封解析失败: {}", "配置同步解析失败: {}",
     "config_sync"},
    {NOTIFICATION_PUSH, false, decode_as<pb::NotificationPush>, "通知信封解析失败: {}", "通知解析失败: {}",
     "notifications"},
    {NOTIFICATION_REPLY, false, decode_as<pb::NotificationReply>, "回复请求信封解析失败: {}",
     "回复请求解析失败: {}", "notifications"},
    {NOTIFICATION_DISMISS, false, decode_as<pb::NotificationDismiss>, "通知消失信封解析失败: {}",
     "通知消失解析失败: {}", "notifications"},
    {NOTIFICATION_REPLY_ACK, false, decode_as<pb::NotificationReplyAck>, "回复回执信封解析失败: {}",
     "回复回执解析失败: {}", "notifications"},
    {ALBUM_LIST_REQUEST, true, decode_as<pb::AlbumListRequest>, kAlbumError, kAlbumError, "album"},
    {ALBUM_LIST, true, decode_as<pb::AlbumList>, kAlbumError, kAlbumError, "album"},
    {ALBUM_THUMB_REQUEST, true, decode_as<pb::AlbumThumbRequest>, kAlbumError, kAlbumError, "album"},
    {ALBUM_THUMB, true, decode_as<pb::AlbumThumb>, kAlbumError, kAlbumError, "album"},
    {ALBUM_FULL_REQUEST, true, decode_as<pb::AlbumFullRequest>, kAlbumError, kAlbumError, "album"},
    {MEDIA_STATE, false, decode_as<pb::MediaState>, "播放状态信封解析失败: {}", "播放状态解析失败: {}", "media"},
    {MEDIA_COMMAND, false, decode_as<pb::MediaCommand>, "播放指令信封解析失败: {}", "播放指令解析失败: {}",
     "media"},
    {DEVICE_STATUS, false, decode_as<pb::DeviceStatus>, "设备状态信封解析失败: {}", "设备状态解析失败: {}",
     "device_status"},
};

}  // namespace

std::span<const BusinessRoute> business_routes() { return kRoutes; }

const BusinessRoute* find_business_route(std::uint8_t wire_type) {
    const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                 [&](const BusinessRoute& r) { return r.wire_type == wire_type; });
    return it == std::end(kRoutes) ? nullptr : &*it;
}

}  // namespace dovan
