// The routing table between the core and the feature modules: every application event and
// every request reaches the module it belongs to, and only that one.
#include "features/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "features/album/album.h"
#include "features/media/media.h"
#include "features/recorder.h"
#include "session/routes.h"
#include "support/fake_feature_host.h"

namespace dovan {
namespace {

class FeatureRouting : public ::testing::Test {
protected:
    FeatureRouting() { features = std::make_unique<Features>(recording_modules(records, recorders, order)); }

    // The modules that saw `kind`, in the order they saw it.
    std::vector<std::string> route(AppEventKind kind, std::uint8_t wire_type = 0) {
        order.clear();
        AppEvent event{kind, {}};
        if (kind == AppEventKind::Message) event.payload = BusinessMessage{wire_type, {}};
        features->on_event(event);
        return order["event"];
    }

    std::map<std::string, Record> records;
    std::map<std::string, Recorder*> recorders;
    std::map<std::string, std::vector<std::string>> order;
    std::unique_ptr<Features> features;
};

using Names = std::vector<std::string>;

TEST_F(FeatureRouting, EveryBusinessEventReachesItsModuleAndTheSessionsOwnStayWithTheCore) {
    const struct {
        AppEventKind kind;
        std::uint8_t wire_type;
        Names modules;
    } cases[] = {
        {AppEventKind::Message, NOTIFICATION_PUSH, {"notifications"}},
        {AppEventKind::Message, NOTIFICATION_REPLY, {"notifications"}},
        {AppEventKind::Message, NOTIFICATION_REPLY_ACK, {"notifications"}},
        {AppEventKind::Message, NOTIFICATION_DISMISS, {"notifications"}},
        {AppEventKind::ClipboardReceived, 0, {"clipboard"}},
        {AppEventKind::Message, MEDIA_STATE, {"media"}},
        {AppEventKind::Message, MEDIA_COMMAND, {"media"}},
        {AppEventKind::Message, DEVICE_STATUS, {"device_status"}},
        {AppEventKind::Message, CONFIG_SYNC, {"config_sync"}},
        {AppEventKind::FileMetaReceived, 0, {"file_receive"}},
        {AppEventKind::FileDoneReceived, 0, {"file_receive"}},
        {AppEventKind::ResumeRequested, 0, {"file_send"}},
        {AppEventKind::TransferInterrupted, 0, {"file_send"}},
        {AppEventKind::TransferCancelled, 0, {"file_send"}},
        {AppEventKind::Message, ALBUM_LIST_REQUEST, {"album"}},
        {AppEventKind::Message, ALBUM_THUMB_REQUEST, {"album"}},
        {AppEventKind::Message, ALBUM_FULL_REQUEST, {"album"}},
        {AppEventKind::Message, ALBUM_LIST, {"album"}},
        {AppEventKind::Message, ALBUM_THUMB, {"album"}},
        // A wire type no route names reaches nobody.
        {AppEventKind::Message, HEARTBEAT, {}},
        {AppEventKind::StateChanged, 0, {}},
        {AppEventKind::PeerHello, 0, {}},
        {AppEventKind::SasReady, 0, {}},
        {AppEventKind::PeerTrusted, 0, {}},
        {AppEventKind::IdentityChanged, 0, {}},
        {AppEventKind::TcpBound, 0, {}},
        {AppEventKind::TcpUnbound, 0, {}},
        {AppEventKind::EngineError, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " 0x" << std::hex << int{c.wire_type});
        EXPECT_EQ(route(c.kind, c.wire_type), c.modules);
    }
}

TEST(FeatureSet, EveryRouteNamesAModuleOfTheProgramAndEachModuleItsRequestTurn) {
    FakeClock clock;
    test::FakeFeatureHost host(clock, nullptr, std::make_shared<SharedUi>(), LoadedModules{0x1F});
    const Features::Modules modules = Features::standard(host);
    using Turn = Feature::RequestTurn;
    const struct {
        std::string_view name;
        Turn turn;
        bool without_session;
    } expected[] = {
        {"clipboard", Turn::Session, false},    {"media", Turn::Session, false},
        {"notifications", Turn::Session, true}, {"device_status", Turn::None, false},
        {"config_sync", Turn::None, false},     {"file_send", Turn::Queue, false},
        {"file_receive", Turn::Queue, false},   {"album", Turn::Queue, false},
    };
    ASSERT_EQ(modules.size(), std::size(expected));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(modules[i]->name(), expected[i].name);
        EXPECT_EQ(modules[i]->request_turn(), expected[i].turn);
        EXPECT_EQ(modules[i]->requests_without_session(), expected[i].without_session);
    }
    for (const BusinessRoute& r : business_routes()) {
        SCOPED_TRACE(int{r.wire_type});
        // A route passes its message on exactly when it names a module, and that module exists.
        EXPECT_EQ(r.decode != nullptr, !r.module.empty());
        if (r.module.empty()) continue;
        EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](const auto& m) { return m->name() == r.module; }));
    }
}

TEST_F(FeatureRouting, FileEventsTryTheOtherDirectionWhenTheFirstDoesNotKnowTheId) {
    recorders["file_receive"]->decline = true;
    EXPECT_EQ(route(AppEventKind::FileDoneReceived), (Names{"file_receive", "file_send"}));
    EXPECT_EQ(route(AppEventKind::TransferCancelled), (Names{"file_send"}));
    recorders["file_send"]->decline = true;
    EXPECT_EQ(route(AppEventKind::TransferInterrupted), (Names{"file_send", "file_receive"}));
    EXPECT_FALSE(features->on_event(AppEvent{AppEventKind::TransferInterrupted, {}}));
    EXPECT_FALSE(features->on_event(AppEvent{AppEventKind::FileDoneReceived, {}}));
}

TEST_F(FeatureRouting, RequestsReachTheirModulesInTheOrderTheyAreCarriedOut) {
    UiRequests r;
    r.send_clipboard = "text";
    r.media = MediaCommandRequest{1, 0, 0};
    r.send_reply = ReplyRequest{};
    r.send_files = std::vector<std::string>{"/tmp/a"};
    r.cancel = CancelRequest{TransferDirection::Receive, "a"};
    r.album_page = AlbumPageRequest{0, 30};

    features->session_requests(r);
    EXPECT_EQ(order["requests"], (Names{"clipboard", "media", "notifications"}));
    features->queue_requests(r);
    EXPECT_EQ(order["requests"],
              (Names{"clipboard", "media", "notifications", "file_send", "file_receive", "album"}));
    // Each slot is the business of the modules that look at it; all of them saw it set.
    for (const char* m : {"clipboard", "media", "notifications", "file_send", "file_receive", "album"})
        EXPECT_EQ(records[m].requests.size(), 6u) << m;
    EXPECT_TRUE(records["device_status"].requests.empty());
    EXPECT_TRUE(records["config_sync"].requests.empty());
}

TEST_F(FeatureRouting, StepsLinkChangesAndDeadlinesReachEveryModule) {
    const Instant t0{};
    features->step(TurnStep::ReplyExpiry, t0);
    features->on_link({LinkChange::Kind::TcpBound, {}});
    for (const auto& [name, rec] : records) {
        EXPECT_EQ(rec.steps, std::vector<TurnStep>{TurnStep::ReplyExpiry}) << name;
        EXPECT_EQ(rec.links, std::vector<LinkChange::Kind>{LinkChange::Kind::TcpBound}) << name;
    }
    EXPECT_FALSE(features->next_deadline());
    recorders["album"]->deadline = t0 + std::chrono::seconds(3);
    recorders["file_send"]->deadline = t0 + std::chrono::seconds(1);
    EXPECT_EQ(features->next_deadline(), t0 + std::chrono::seconds(1));
}

// The modules that already answer a confused phone do so with the texts the user sees.
TEST(FeatureModules, RequestsMeantForThePhoneAreRefusedWithANotice) {
    FakeClock clock;
    test::FakeFeatureHost host(clock, nullptr, std::make_shared<SharedUi>(), LoadedModules{0x1F});
    Media media(host);
    Album album(host);
    EXPECT_TRUE(media.on_event(AppEvent{AppEventKind::Message, BusinessMessage{MEDIA_COMMAND, {}}}));
    EXPECT_TRUE(album.on_event(AppEvent{AppEventKind::Message, BusinessMessage{ALBUM_FULL_REQUEST, {}}}));
    EXPECT_EQ(host.notices, (Names{"收到对端发来的播放指令（本端是指令发起方，已忽略）",
                                   "收到对端发来的相册请求（本端是发起方，已忽略）"}));
    EXPECT_FALSE(media.on_event(AppEvent{AppEventKind::ClipboardReceived, {}}));
}

}  // namespace
}  // namespace dovan
