// org.freedesktop.Notifications as a desktop shell offers it, on a test's private bus. It
// keeps what it was asked to show and answers, errs or stays silent as told; a test presses a
// notification's buttons or closes it, which the server signals from its own thread as a real
// one does.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace dovan::test {

class NotificationServer {
public:
    enum class Mode { Answer, Fail, Silent };
    struct Options {
        Mode mode = Mode::Answer;
        // Offers body-markup; without it bodies are plain text.
        bool markup = false;
    };
    struct Shown {
        std::uint32_t id = 0;
        std::string summary, body;
        std::vector<std::string> actions;  // key, label, key, label …
    };

    // One that answers, with plain-text bodies.
    explicit NotificationServer(const std::string& address);
    NotificationServer(const std::string& address, Options options);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool ok() const { return ok_; }
    // Everything asked for, answered or not, oldest first.
    std::vector<Shown> shown();
    // ActionInvoked for notification `id`, whether or not it has that button.
    void press(std::uint32_t id, std::string key);
    // Presses the button of the newest notification whose key starts with `key_prefix`;
    // false when no notification has one.
    bool press_newest(const std::string& key_prefix);
    // Closed by the user (reason 2), told in order with the presses.
    void close(std::uint32_t id);
    // One line a notification, for a failing test's log.
    std::string all();

private:
    static int notify(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int capabilities(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int close_notification(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static const sd_bus_vtable kVtable[];
    void run();

    const Options options_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    Mutex mu_;
    std::uint32_t next_id_ DOVAN_GUARDED_BY(mu_) = 0;
    std::vector<Shown> shown_ DOVAN_GUARDED_BY(mu_);
    // A key, or none for a close.
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> signals_ DOVAN_GUARDED_BY(mu_);
    // Calls left unanswered in Mode::Silent; only the server's thread touches them.
    std::vector<sd_bus_message*> held_;
    std::thread thread_;
};

}  // namespace dovan::test
