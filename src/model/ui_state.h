// The one structure the window, the core and the hand-off server share. Everything the
// user sees is read from here; everything the user asks of the core is left here in a
// request slot. One mutex guards the whole of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ble/scan_list.h"
#include "common/mutex.h"
#include "common/text.h"
#include "features/album/view.h"
#include "features/clipboard/view.h"
#include "features/device_status/view.h"
#include "features/file_transfer/view.h"
#include "features/media/view.h"
#include "features/notifications/view.h"
#include "model/event_feed.h"
#include "model/link_model.h"
#include "model/settings_model.h"
#include "platform/clock.h"
#include "platform/wake.h"

namespace dovan {

// Asks the window to repaint (the window's private repaint message). Never called with
// the UI lock held.
using RepaintFn = std::function<void()>;

enum class Page : std::uint8_t {
    Connect = 0,
    Notifications = 1,
    Clipboard = 2,
    Files = 3,
    Media = 4,
    Features = 5,
    Settings = 6,
    Album = 7,
    About = 8,
};

enum class InputFocus : std::uint8_t { None = 0, SendBox = 1, ManualIp = 2, ReplyBox = 3 };


inline constexpr std::size_t kMaxNotices = 3;
inline constexpr std::size_t kMaxSystemNotifications = 4;


struct HoverTarget {
    static constexpr std::uint8_t kNone = 255;
    std::uint8_t action = kNone;
    std::uint64_t index = 0;  // wide enough for a device id
    bool operator==(const HoverTarget&) const = default;
};

struct Notice {
    std::string text;
    std::uint32_t count = 1;
    bool operator==(const Notice&) const = default;
};

// How a notice reads on screen: repeats are counted, not listed.
std::string notice_line(const Notice& notice);


// A request for a toast or balloon.
struct SystemNotification {
    std::string title;
    std::string body;
    std::optional<std::string> code;
    std::optional<ReplyTarget> reply_target;
    // A file this program saved: the notification offers to open it and its folder.
    std::optional<std::string> saved_path = std::nullopt;
    bool operator==(const SystemNotification&) const = default;
};

// What "打开" and "打开所在文件夹" ask for.
enum class OpenWhat : std::uint8_t { File, Folder };
struct OpenRequest {
    std::string path;  // the file as this program saved it
    OpenWhat what = OpenWhat::File;
    bool operator==(const OpenRequest&) const = default;
};

// One-shot toast button: copy a code, open the reply box for a notification, or open a
// received file or its folder.
struct CopyCodeAction {
    std::string code;
};
struct ReplyAction {
    ReplyTarget target;
};
struct ToastAction {
    std::variant<CopyCodeAction, ReplyAction, OpenRequest> action;
    Instant created{};
};

// Requests the window leaves for the core, one struct per feature. Each slot holds one
// request: a second one before the core's next turn replaces the first.
struct UiRequests : LinkRequests,
                    FilesRequests,
                    NotificationsRequests,
                    MediaRequests,
                    AlbumRequests,
                    ClipboardRequests {
    bool empty() const;
    // A request of a feature module (all but the link's own).
    bool any_for_features() const;
};

// What the front ends show, one part per feature, and the shell's own view state.
struct UiState : LinkModel,
                 DeviceStatusModel,
                 NotificationsModel,
                 ClipboardModel,
                 FilesModel,
                 MediaModel,
                 AlbumModel,
                 SettingsModel {
    // Shell and view.
    Page page = Page::Connect;
    std::uint64_t change_counter = 0;
    std::optional<Instant> transition_start;
    HoverTarget hover;
    InputFocus focus = InputFocus::None;
    std::string send_box;
    std::string manual_ip_box;
    std::string reply_box;
    bool restart_dialog = false;
    bool restart_requested = false;
    bool close_dialog = false;
    bool remember_close_choice = false;
    // The front end has a tray icon to hide into; without one, "minimize" keeps the window
    // on the task bar, so the running program never vanishes from the screen.
    bool tray_present = true;
    std::deque<Notice> notices;  // newest first
    std::deque<SystemNotification> system_notifications;  // oldest first
    std::unordered_map<std::uint64_t, ToastAction> toast_actions;

    UiRequests requests;

    // The feed the changes below are announced on; none for a state outside SharedUi.
    EventFeed* feed = nullptr;

    void bump() { ++change_counter; }
    // Announces a change on the feed. The setters below do it themselves; code that writes
    // fields directly announces what it changed.
    void emit(FeedData event) {
        if (feed != nullptr) feed->append(std::move(event));
    }

    // Each of these changes the field, bumps the counter and announces the change, and does
    // nothing when the value stays the same.
    void set_engine_state(std::uint8_t state);
    void set_tcp_ready(bool ready);
    // A new prompt is announced; its clearing is not.
    void set_sas_prompt(std::optional<std::uint32_t> sas);
    void set_identity_change(std::optional<IdentityChangePrompt> prompt);
    // The phone with this fingerprint is trusted; announced with the peer name when the
    // flag was clear or the fingerprint differs.
    void mark_paired(const std::string& fingerprint);

    // Newest first, at most three; a repeat of the newest is counted instead.
    void add_notice(std::string_view text);
    // At most four wait; the oldest gives way.
    void queue_system_notification(SystemNotification request);
    // Creates the row or updates its progress, status and speed sample.
    void update_transfer_row(TransferDirection direction, std::string_view name,
                             std::uint8_t percent, std::string_view status, Instant now);
    TransferRow* find_transfer_row(TransferDirection direction, std::string_view name);
    // Ends the wait for one reply. False (and no change) when that id is not awaited.
    bool finish_reply(std::uint32_t id, bool ok, std::string_view error_text, Instant now);
    void clear_reply_target();
    // The text box that has the keyboard, if any.
    std::string* focused_text();
    const std::string* focused_text() const;
    // Moves the typed reply into the send-reply slot. True when a reply was queued.
    bool submit_reply(Instant now);

    // Empties every request slot and hands their contents over.
    UiRequests take_requests();
};

// The receive folder used while the settings name none.
std::string default_inbox(const char* userprofile, const char* home);
std::string default_inbox_from_env();

// The state before settings are applied.
UiState initial_ui_state();

// The shared handle. Lock it, touch a few fields, let go:
//     auto g = ui->lock(); g->add_notice("…");
class SharedUi {
public:
    class Guard {
    public:
        UiState* operator->() { return state_; }
        UiState& operator*() { return *state_; }
        Guard(Guard&&) = delete;
        // A request left in a slot wakes the core, whoever wrote it.
        ~Guard() DOVAN_NO_THREAD_SAFETY_ANALYSIS {
            const bool wake = !state_->requests.empty();
            mu_->unlock();
            if (wake) wake_->notify();
        }

    private:
        friend class SharedUi;
        // The analysis cannot follow the state out through the guard; the guard is the only
        // way to reach it, and it holds the lock for its whole life.
        Guard(Mutex& m, UiState& s, WakeSignal& w) DOVAN_NO_THREAD_SAFETY_ANALYSIS : mu_(&m), state_(&s), wake_(&w) {
            m.lock();
        }
        Mutex* mu_;
        UiState* state_;
        WakeSignal* wake_;
    };

    explicit SharedUi(UiState state = initial_ui_state(), LoadedModules modules = {},
                      std::size_t feed_capacity = kFeedCapacity)
        : feed_(feed_capacity), state_(std::move(state)), modules_(modules) {
        state_.feed = &feed_;
    }
    SharedUi(const SharedUi&) = delete;
    SharedUi& operator=(const SharedUi&) = delete;

    static std::shared_ptr<SharedUi> create(UiState state, LoadedModules modules) {
        return std::make_shared<SharedUi>(std::move(state), modules);
    }

    [[nodiscard]] Guard lock() DOVAN_NO_THREAD_SAFETY_ANALYSIS { return Guard(mu_, state_, core_wake_); }

    // Read without the UI lock; appended to under it.
    EventFeed& feed() { return feed_; }

    // What the core's pause waits on: request slots, the transports and the platform
    // callbacks notify it when they leave work.
    WakeSignal& core_wake() { return core_wake_; }

    // Fixed before the other threads start; read without the lock.
    LoadedModules modules() const { return modules_; }

    // Set once the window exists; threads other than the window's post through it.
    void set_repaint(RepaintFn fn);
    void post_repaint() const;

private:
    WakeSignal core_wake_;
    EventFeed feed_;
    Mutex mu_;
    UiState state_ DOVAN_GUARDED_BY(mu_);
    const LoadedModules modules_;
    mutable Mutex repaint_mu_;
    RepaintFn repaint_ DOVAN_GUARDED_BY(repaint_mu_);
};

}  // namespace dovan
