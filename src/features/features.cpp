#include "features/features.h"

#include <algorithm>

#include "features/album/album.h"
#include "features/clipboard/clipboard.h"
#include "features/config_sync/config_sync.h"
#include "features/device_status/device_status.h"
#include "features/file_receive/file_receive.h"
#include "features/file_send/file_send.h"
#include "features/media/media.h"
#include "features/notifications/notifications.h"
#include "session/routes.h"

namespace dovan {

namespace {

// The engine's own events for the modules, by kind: the first module that knows the
// transfer takes it.
struct KindRoute {
    AppEventKind kind;
    std::string_view first;
    std::string_view then;
};
constexpr KindRoute kKindRoutes[] = {
    {AppEventKind::ClipboardReceived, "clipboard", {}},
    {AppEventKind::FileMetaReceived, "file_receive", {}},
    {AppEventKind::FileDoneReceived, "file_receive", "file_send"},
    {AppEventKind::ResumeRequested, "file_send", {}},
    {AppEventKind::TransferInterrupted, "file_send", "file_receive"},
    {AppEventKind::TransferCancelled, "file_send", "file_receive"},
};

}  // namespace

Features::Modules Features::standard(FeatureHost& host) {
    auto receive = std::make_unique<FileReceive>(host);
    auto album = std::make_unique<Album>(host);
    // Album originals arrive as files; the album says where each goes.
    receive->set_full_size_sink(album.get());
    Modules m;
    m.push_back(std::make_unique<ClipboardSync>(host));
    m.push_back(std::make_unique<Media>(host));
    m.push_back(std::make_unique<Notifications>(host));
    m.push_back(std::make_unique<DeviceStatus>(host));
    m.push_back(std::make_unique<ConfigSync>(host));
    m.push_back(std::make_unique<FileSend>(host));
    m.push_back(std::move(receive));
    m.push_back(std::move(album));
    return m;
}

Features::Features(Modules modules) : m_(std::move(modules)) {
    for (const auto& f : m_) invariant(f != nullptr, "every feature slot holds a module");
}

Feature* Features::named(std::string_view name) const {
    const auto it = std::find_if(m_.begin(), m_.end(), [&](const auto& f) { return f->name() == name; });
    return it == m_.end() ? nullptr : it->get();
}

bool Features::on_event(const AppEvent& event) {
    if (event.kind == AppEventKind::Message) {
        const BusinessRoute* route = find_business_route(event.wire_type());
        Feature* module = route != nullptr ? named(route->module) : nullptr;
        return module != nullptr && module->on_event(event);
    }
    // The session's own events (state, pairing, binding, errors) stay with the core.
    for (const KindRoute& r : kKindRoutes) {
        if (r.kind != event.kind) continue;
        if (Feature* f = named(r.first); f != nullptr && f->on_event(event)) return true;
        Feature* then = r.then.empty() ? nullptr : named(r.then);
        return then != nullptr && then->on_event(event);
    }
    return false;
}

void Features::session_requests(UiRequests& requests) {
    for (const auto& f : m_)
        if (f->request_turn() == Feature::RequestTurn::Session) f->on_requests(requests);
}

void Features::requests_without_session(UiRequests& requests) {
    // Such a module finds no session to send over and says so.
    for (const auto& f : m_)
        if (f->request_turn() == Feature::RequestTurn::Session && f->requests_without_session())
            f->on_requests(requests);
}

void Features::queue_requests(UiRequests& requests) {
    for (const auto& f : m_)
        if (f->request_turn() == Feature::RequestTurn::Queue) f->on_requests(requests);
}

void Features::step(TurnStep at, Instant now) {
    for (const auto& f : m_) f->step(at, now);
}

void Features::on_link(const LinkChange& change) {
    for (const auto& f : m_) f->on_link(change);
}

std::optional<Instant> Features::next_deadline() const {
    std::optional<Instant> first;
    for (const auto& f : m_) {
        if (auto d = f->next_deadline(); d && (!first || *d < *first)) first = d;
    }
    return first;
}

}  // namespace dovan
