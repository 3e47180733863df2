#include "platform/sim/sim_peripheral.h"

#include "common/text.h"
#include "platform/sim/sim_wire.h"

namespace dovan::sim {

using ble::Uuid;

namespace {
std::vector<std::uint8_t> key(const Uuid& u) { return {u.bytes.begin(), u.bytes.end()}; }
constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kProtocolError = 2;
using namespace std::chrono_literals;
// How long a wait for a connection or a message lasts before the stop flag is looked at.
constexpr auto kPollStep = 100ms;
// A central that stops mid-message is dropped.
constexpr auto kMessageTimeout = 2s;
}  // namespace

SimPeripheral::SimPeripheral(Options options, std::optional<Transport> transport)
    : opt_(std::move(options)), transport_(transport ? Result<Transport>(*transport) : transport_from_env()) {}

SimPeripheral::~SimPeripheral() {
    stop_advertising();
    stop();
}

void SimPeripheral::set_write_handler(WriteHandler h) {
    MutexLock lock(mu_);
    on_write_ = std::move(h);
}
void SimPeripheral::set_connection_handler(ConnectionHandler h) {
    MutexLock lock(mu_);
    on_connection_ = std::move(h);
}
void SimPeripheral::set_request_filter(RequestFilter f) {
    MutexLock lock(mu_);
    filter_ = std::move(f);
}

Status SimPeripheral::start() {
    if (!transport_) return fail(transport_.error());
    if (auto ready = prepare_radio_folder(opt_.folder); !ready) return ready;
    auto listener = listen_gatt(*transport_, opt_.folder, opt_.address);
    if (!listener) return fail(listener.error());
    listener_ = std::move(*listener);
    stop_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    server_ = std::thread([this] { serve_loop(); });
    return {};
}

void SimPeripheral::stop() {
    stop_ = true;
    conn_cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    if (server_.joinable()) server_.join();
    {
        MutexLock lock(mu_);
        drop_current_locked();
    }
    listener_.reset();  // no longer findable in the folder
}

bool SimPeripheral::advertise_once() {
    if (!transport_) return false;
    ble::Advertisement adv{opt_.address, opt_.name, opt_.advertised_uuids};
    return send_air(*transport_, opt_.folder, encode_advertisement(adv));
}

void SimPeripheral::start_advertising(std::chrono::milliseconds period) {
    stop_advertising();
    adv_stop_ = false;
    advertiser_ = std::thread([this, period] {
        while (!adv_stop_) {
            advertise_once();
            for (auto waited = std::chrono::milliseconds(0); waited < period && !adv_stop_;
                 waited += std::chrono::milliseconds(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

void SimPeripheral::stop_advertising() {
    adv_stop_ = true;
    if (advertiser_.joinable()) advertiser_.join();
}

bool SimPeripheral::notify(const Uuid& characteristic, ByteView value) {
    if (value.empty() || value.size() > kMaxValue) return false;
    Bytes body;
    body.reserve(16 + value.size());
    append_uuid(body, characteristic);
    body.insert(body.end(), value.begin(), value.end());
    Bytes msg = encode_message(OP_NOTIFY, body);
    MutexLock lock(mu_);
    if (!conn_ || !subscriptions_.count(key(characteristic))) return false;
    return write_all(*conn_, msg).ok();
}

bool SimPeripheral::send_raw(ByteView bytes) {
    MutexLock lock(mu_);
    return conn_ && write_all(*conn_, bytes).ok();
}

void SimPeripheral::disconnect() {
    MutexLock lock(mu_);
    // The serve loop sees the end of stream and drops the connection on its own thread.
    if (conn_) conn_->shutdown();
}

bool SimPeripheral::connected() const {
    MutexLock lock(mu_);
    return conn_ != nullptr;
}

bool SimPeripheral::subscribed(const Uuid& characteristic) const {
    MutexLock lock(mu_);
    return subscriptions_.count(key(characteristic)) > 0;
}

void SimPeripheral::drop_current_locked() {
    if (conn_) {
        // The server may still hold the stream; the central hears the end now all the same.
        conn_->shutdown();
        conn_.reset();
    }
    subscriptions_.clear();
}

void SimPeripheral::accept_loop() {
    while (!stop_) {
        std::shared_ptr<Stream> c = listener_->accept(kPollStep);
        if (!c) continue;
        c->set_receive_timeout(kMessageTimeout);
        MutexLock report(report_mu_);
        ConnectionHandler h;
        bool replaced;
        {
            MutexLock lock(mu_);
            replaced = conn_ != nullptr;
            drop_current_locked();
            conn_ = c;
            h = on_connection_;
        }
        conn_cv_.notify_all();
        if (h) {
            if (replaced) h(false);
            h(true);
        }
    }
}

void SimPeripheral::serve_loop() {
    while (!stop_) {
        {
            MutexLock lock(mu_);
            conn_cv_.wait_for(lock, kPollStep, [&] {
                mu_.assert_held();
                return stop_ || conn_ != nullptr;
            });
        }
        Conn c;
        {
            // Served only once its arrival has been reported: the handler may set up what
            // the first request needs.
            MutexLock report(report_mu_);
            MutexLock lock(mu_);
            c = conn_;
        }
        if (!c || !c->wait_readable(kPollStep)) continue;
        Message m;
        bool valid = read_message(*c, m);
        if (valid) {
            switch (m.op) {
                case OP_SERVICES: valid = m.body.empty() || m.body.size() == 16; break;
                case OP_CHARACTERISTICS: valid = m.body.size() == 32; break;
                case OP_SUBSCRIBE: valid = m.body.size() == 16; break;
                case OP_WRITE: valid = m.body.size() > 16 && m.body.size() <= 16 + kMaxValue; break;
                default: valid = false;
            }
        }
        if (!valid) {
            MutexLock report(report_mu_);
            ConnectionHandler h;
            bool current;
            {
                MutexLock lock(mu_);
                // A connection already replaced was reported with its replacement.
                current = conn_ == c;
                if (current) drop_current_locked();
                h = on_connection_;
            }
            if (current && h) h(false);
            continue;
        }
        handle(c, m.op, m.body);
    }
}

const CharacteristicSpec* SimPeripheral::find_characteristic(const Uuid& service, const Uuid& ch) const {
    for (const auto& s : opt_.services)
        if (s.uuid == service)
            for (const auto& c : s.characteristics)
                if (c.uuid == ch) return &c;
    return nullptr;
}

const CharacteristicSpec* SimPeripheral::find_characteristic(const Uuid& ch) const {
    for (const auto& s : opt_.services)
        for (const auto& c : s.characteristics)
            if (c.uuid == ch) return &c;
    return nullptr;
}

bool SimPeripheral::answer(const Conn& conn, std::uint8_t op, ByteView body) {
    Bytes msg = encode_message(static_cast<std::uint8_t>(op | ANSWER_BIT), body);
    MutexLock lock(mu_);
    return conn_ == conn && write_all(*conn, msg).ok();
}

void SimPeripheral::handle(const Conn& conn, std::uint8_t op, const Bytes& body) {
    RequestFilter filter;
    WriteHandler on_write;
    {
        MutexLock lock(mu_);
        filter = filter_;
        on_write = on_write_;
    }
    if (filter) {
        int forced = filter(op);
        if (forced >= 0) {
            std::uint8_t status = static_cast<std::uint8_t>(forced);
            answer(conn, op, ByteView(&status, 1));
            return;
        }
    }
    Bytes out;
    switch (op) {
        case OP_SERVICES: {
            out.push_back(kSuccess);
            for (const auto& s : opt_.services)
                if (body.empty() || s.uuid == uuid_at(body, 0)) append_uuid(out, s.uuid);
            break;
        }
        case OP_CHARACTERISTICS: {
            Uuid service = uuid_at(body, 0);
            Uuid ch = uuid_at(body, 16);
            bool known_service = false;
            for (const auto& s : opt_.services) known_service |= s.uuid == service;
            if (!known_service) {
                out.push_back(kSuccess);  // an unknown service simply has no characteristics
            } else if (find_characteristic(service, ch)) {
                out.push_back(kSuccess);
                append_uuid(out, ch);
            } else {
                out.push_back(kProtocolError);
            }
            break;
        }
        case OP_SUBSCRIBE: {
            Uuid ch = uuid_at(body, 0);
            const auto* c = find_characteristic(ch);
            if (!c || !c->notify) {
                out.push_back(kProtocolError);
            } else {
                MutexLock lock(mu_);
                if (conn_ == conn) subscriptions_.insert(key(ch));
                out.push_back(kSuccess);
            }
            break;
        }
        case OP_WRITE: {
            Uuid ch = uuid_at(body, 0);
            const auto* c = find_characteristic(ch);
            if (!c || !c->write) {
                out.push_back(kProtocolError);
            } else {
                std::uint8_t status = kSuccess;
                if (on_write) status = on_write(ch, Bytes(body.begin() + 16, body.end()));
                out.push_back(status);
            }
            break;
        }
    }
    answer(conn, op, out);
}

}  // namespace dovan::sim
