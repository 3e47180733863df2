// The notifier against a private bus (a dbus-daemon of the test's own) and a notification
// server of the tests' own, through the same drain and activation the program uses.
#include "platform/freedesktop/notifier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "platform/clipboard.h"
#include "shell/host/activation.h"
#include "shell/host/notification_drain.h"
#include "support/bus_client.h"
#include "support/e2e_rig.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace dovan {
namespace {

using namespace std::chrono_literals;
using test::BusClient;
using test::eventually;
using test::NotificationServer;
using test::PrivateBus;
using test::TempDir;

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The server takes markup in bodies, so the notifier must escape the phone's text.
constexpr NotificationServer::Options with_markup(NotificationServer::Mode mode) {
    return {.mode = mode, .markup = true};
}

class Notifications : public ::testing::Test {
protected:
    TempDir dir;
    PrivateBus bus{dir.path()};
    FakeClock clock;
    ProcessClipboard clipboard;
    std::shared_ptr<SharedUi> ui = std::make_shared<SharedUi>();
    std::mutex mu;
    std::vector<std::string> balloons;
    std::vector<OpenRequest> opened;
    std::unique_ptr<NotificationDrain> drain;
    std::unique_ptr<FreedesktopNotifier> notifier;

    void open(std::chrono::milliseconds timeout = 3000ms) {
        ActivationHost host{ui, &clipboard, &clock, {}, [this](OpenRequest r) {
            std::lock_guard lock(mu);
            opened.push_back(std::move(r));
        }};
        NotifierCallbacks callbacks;
        callbacks.on_outcome = [this](std::uint64_t cookie, std::optional<std::string> error) {
            drain->on_outcome(cookie, error);
        };
        callbacks.on_button = [this, host](std::string_view key) { handle_activation(key, host); };
        auto opened = FreedesktopNotifier::open(std::move(callbacks), {bus.address(), timeout, 16});
        ASSERT_TRUE(opened) << opened.error().text;
        notifier = std::move(*opened);
        drain = std::make_unique<NotificationDrain>(NotificationDrain::Config{
            ui, &clock, notifier.get(),
            [this](std::string_view title, std::string_view) {
                std::lock_guard lock(mu);
                balloons.emplace_back(title);
                return true;
            },
            secure_token});
    }
    void queue(std::string title, std::optional<std::string> code, bool reply) {
        std::optional<ReplyTarget> target;
        if (reply) target = ReplyTarget{"com.chat", "t", 1, 42, 0, "reply_key"};
        ui->lock()->queue_system_notification({std::move(title), "验证码 <b>123456</b>", std::move(code), target});
    }
    std::size_t balloon_count() {
        std::lock_guard lock(mu);
        return balloons.size();
    }
    void TearDown() override {
        notifier.reset();  // its thread calls into the drain until it is gone
        drain.reset();
    }
};

TEST_F(Notifications, ButtonsArriveAndPressingThemCopiesTheCodeOrOpensTheReply) {
    ASSERT_FALSE(bus.address().empty());
    NotificationServer server(bus.address(), with_markup(NotificationServer::Mode::Answer));
    ASSERT_TRUE(server.ok());
    open();
    queue("银行", "123456", true);
    drain->drain();
    ASSERT_TRUE(eventually([&] { return server.shown().size() == 1; }));
    const auto got = server.shown()[0];
    EXPECT_EQ(got.summary, "银行");
    EXPECT_EQ(got.body, "验证码 &lt;b&gt;123456&lt;/b&gt;");  // phone text is never markup
    ASSERT_EQ(got.actions.size(), 4u);
    EXPECT_TRUE(got.actions[0].starts_with("dovan://copy/"));
    EXPECT_EQ(got.actions[1], "复制验证码 123456");
    EXPECT_TRUE(got.actions[2].starts_with("dovan://reply/"));
    EXPECT_EQ(got.actions[3], "回复这条");

    // A key this process never put on that notification is ignored.
    server.press(got.id, "dovan://copy/0000000000000001");
    server.press(got.id + 7, got.actions[0]);
    server.press(got.id, got.actions[0]);
    ASSERT_TRUE(eventually([&] { return clipboard.read_text().has_value(); }));
    EXPECT_EQ(clipboard.read_text(), std::optional<std::string>("123456"));
    {
        auto g = ui->lock();
        ASSERT_TRUE(g->self_clipboard);
        EXPECT_EQ(g->self_clipboard->text, "123456");  // so clipboard sync does not send it
        EXPECT_FALSE(g->requests.send_clipboard);
        EXPECT_TRUE(g->notices.empty());
    }
    server.press(got.id, got.actions[2]);
    ASSERT_TRUE(eventually([&] { return ui->lock()->reply_target.has_value(); }));
    auto g = ui->lock();
    EXPECT_EQ(g->reply_target->notification_id, 42);
    EXPECT_EQ(g->focus, InputFocus::ReplyBox);
    EXPECT_TRUE(g->toast_actions.empty());
    EXPECT_EQ(balloon_count(), 0u);
}

// A received file's notification carries "打开" and "打开所在文件夹"; a press hands the
// front end the path stored with that button, once.
TEST_F(Notifications, AReceivedFilesButtonsOpenTheStoredPathOnce) {
    ASSERT_FALSE(bus.address().empty());
    NotificationServer server(bus.address(), with_markup(NotificationServer::Mode::Answer));
    ASSERT_TRUE(server.ok());
    open();
    const std::string path = "/home/u/Downloads/Dovan/a.pdf";
    ui->lock()->queue_system_notification({"文件接收完成", "a.pdf → " + path, std::nullopt, std::nullopt, path});
    drain->drain();
    ASSERT_TRUE(eventually([&] { return server.shown().size() == 1; }));
    const auto got = server.shown()[0];
    ASSERT_EQ(got.actions.size(), 4u);
    EXPECT_TRUE(got.actions[0].starts_with("dovan://open/"));
    EXPECT_EQ(got.actions[1], "打开");
    EXPECT_TRUE(got.actions[2].starts_with("dovan://reveal/"));
    EXPECT_EQ(got.actions[3], "打开所在文件夹");
    EXPECT_EQ(got.actions[0].find("a.pdf"), std::string::npos) << "the link names only its token";

    server.press(got.id, got.actions[2]);
    server.press(got.id, got.actions[2]);
    server.press(got.id, got.actions[0]);
    auto count = [&] {
        std::lock_guard lock(mu);
        return opened.size();
    };
    ASSERT_TRUE(eventually([&] { return count() == 2u && ui->lock()->notices.size() == 1u; }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(opened, (std::vector<OpenRequest>{{path, OpenWhat::Folder}, {path, OpenWhat::File}}));
    }
    EXPECT_EQ(ui->lock()->notices.front().text, "这条通知的操作已经过期或已经用过了");
    EXPECT_TRUE(ui->lock()->toast_actions.empty());
}

TEST_F(Notifications, AnErroringServerGivesTheBalloonAndThePause) {
    NotificationServer server(bus.address(), with_markup(NotificationServer::Mode::Fail));
    ASSERT_TRUE(server.ok());
    open();
    queue("a", "1", false);
    drain->drain();
    ASSERT_TRUE(eventually([&] {
        drain->drain();
        return balloon_count() == 1;
    }));
    EXPECT_EQ(drain->paused_until(), std::optional<Instant>(clock.now() + kNotifierBackoff));
    EXPECT_TRUE(ui->lock()->toast_actions.empty());
    queue("b", std::nullopt, false);
    drain->drain();
    EXPECT_EQ(balloon_count(), 2u);
    EXPECT_EQ(server.shown().size(), 1u);
}

TEST_F(Notifications, ASilentServerNeverHoldsThePosterAndTimesOutIntoTheBalloon) {
    NotificationServer server(bus.address(), with_markup(NotificationServer::Mode::Silent));
    ASSERT_TRUE(server.ok());
    open(300ms);
    queue("a", "1", true);
    const auto before = std::chrono::steady_clock::now();
    drain->drain();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
    ASSERT_TRUE(eventually([&] {
        drain->drain();
        return balloon_count() == 1;
    }));
    EXPECT_EQ(server.shown().size(), 1u);
    EXPECT_TRUE(drain->paused_until().has_value());
    EXPECT_TRUE(ui->lock()->toast_actions.empty());
}

TEST_F(Notifications, WithoutTheServiceTheNotifierDoesNotOpen) {
    auto opened = FreedesktopNotifier::open({}, {bus.address(), 1000ms, 16});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text.find("D-Bus"), std::string::npos);
    EXPECT_FALSE(FreedesktopNotifier::open({}, {"unix:path=" + (dir.path() / "nothing").string(), 1000ms, 16}));
}

// Only the server that showed a notification presses or closes its buttons; another client
// sending the same signals to our connection changes nothing.
TEST_F(Notifications, OnlyTheServerThatShowedANotificationPressesOrClosesIt) {
    NotificationServer server(bus.address(), with_markup(NotificationServer::Mode::Answer));
    ASSERT_TRUE(server.ok());
    open();
    queue("银行", "123456", true);
    queue("快递", std::nullopt, true);
    drain->drain();
    ASSERT_TRUE(eventually([&] { return server.shown().size() == 2; }));
    const auto code = server.shown()[0];
    const auto other = server.shown()[1];
    ASSERT_EQ(code.actions.size(), 4u);
    ASSERT_EQ(other.actions.size(), 2u);
    auto reply_opened = [&] { return ui->lock()->reply_target.has_value(); };

    BusClient stranger(bus.address());
    ASSERT_TRUE(stranger.ok());
    stranger.unicast(kPath, kInterface, "ActionInvoked", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "us", code.id, code.actions[0].c_str());
    });
    stranger.unicast(kPath, kInterface, "NotificationClosed",
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "uu", code.id, 2u); });
    // The server's press comes after the stranger's signals: once it is handled, they were too.
    server.press(code.id, code.actions[2]);
    ASSERT_TRUE(eventually(reply_opened)) << "a forged close forgot the buttons";
    EXPECT_FALSE(clipboard.read_text().has_value()) << "a forged press copied the code";

    // Closed by the server itself, the notification's buttons are gone.
    ui->lock()->reply_target.reset();
    server.close(code.id);
    server.press(code.id, code.actions[0]);
    server.press(other.id, other.actions[0]);
    ASSERT_TRUE(eventually(reply_opened));
    EXPECT_FALSE(clipboard.read_text().has_value());
}

}  // namespace
}  // namespace dovan
