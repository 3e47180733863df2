#include "support/notification_server.h"

#include <cstdlib>

namespace dovan::test {

namespace {
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
}  // namespace

const sd_bus_vtable NotificationServer::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", &NotificationServer::capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", &NotificationServer::close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

NotificationServer::NotificationServer(const std::string& address) : NotificationServer(address, Options{}) {}

NotificationServer::NotificationServer(const std::string& address, Options options) : options_(options) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, &slot_, kPath, kInterface, kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, kInterface, 0);
    ok_ = r >= 0;
    // A bus that never came up would wake the loop at once, every time.
    if (ok_) thread_ = std::thread([this] { run(); });
}

NotificationServer::~NotificationServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto* m : held_) sd_bus_message_unref(m);
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
}

std::vector<NotificationServer::Shown> NotificationServer::shown() {
    MutexLock lock(mu_);
    return shown_;
}

void NotificationServer::press(std::uint32_t id, std::string key) {
    MutexLock lock(mu_);
    signals_.emplace_back(id, std::move(key));
}

bool NotificationServer::press_newest(const std::string& key_prefix) {
    MutexLock lock(mu_);
    for (auto n = shown_.rbegin(); n != shown_.rend(); ++n)
        for (std::size_t i = 0; i + 1 < n->actions.size(); i += 2)
            if (n->actions[i].starts_with(key_prefix)) {
                signals_.emplace_back(n->id, n->actions[i]);
                return true;
            }
    return false;
}

void NotificationServer::close(std::uint32_t id) {
    MutexLock lock(mu_);
    signals_.emplace_back(id, std::nullopt);
}

std::string NotificationServer::all() {
    std::string out;
    for (const auto& n : shown()) {
        out += std::to_string(n.id) + " " + n.summary + " | " + n.body;
        for (const auto& a : n.actions) out += " [" + a + "]";
        out += "\n";
    }
    return out;
}

int NotificationServer::notify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& self = *static_cast<NotificationServer*>(userdata);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    char** actions = nullptr;
    if (r >= 0) r = sd_bus_message_read_strv(m, &actions);
    if (r < 0) return r;
    Shown got;
    got.summary = summary;
    got.body = body;
    for (char** a = actions; a && *a; ++a) {
        got.actions.emplace_back(*a);
        std::free(*a);
    }
    std::free(actions);
    {
        MutexLock lock(self.mu_);
        got.id = ++self.next_id_;
        self.shown_.push_back(got);
    }
    switch (self.options_.mode) {
        case Mode::Answer: return sd_bus_reply_method_return(m, "u", got.id);
        case Mode::Fail: return sd_bus_error_set_const(error, "org.example.Broken", "no notifications today");
        case Mode::Silent: self.held_.push_back(sd_bus_message_ref(m)); return 1;
    }
    return 0;
}

int NotificationServer::capabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const auto& self = *static_cast<NotificationServer*>(userdata);
    const char* with_markup[] = {"actions", "body", "body-markup", nullptr};
    const char* plain[] = {"actions", "body", nullptr};
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append_strv(reply, const_cast<char**>(self.options_.markup ? with_markup : plain));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int NotificationServer::close_notification(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

void NotificationServer::run() {
    while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::vector<std::pair<std::uint32_t, std::optional<std::string>>> signals;
        {
            MutexLock lock(mu_);
            signals.swap(signals_);
        }
        for (auto& [id, key] : signals) {
            if (key)
                sd_bus_emit_signal(bus_, kPath, kInterface, "ActionInvoked", "us", id, key->c_str());
            else
                sd_bus_emit_signal(bus_, kPath, kInterface, "NotificationClosed", "uu", id, 2u);
        }
        sd_bus_wait(bus_, 20'000);
    }
}

}  // namespace dovan::test
