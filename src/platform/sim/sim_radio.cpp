#include "platform/sim/sim_radio.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "common/mutex.h"
#include "platform/sim/sim_wire.h"

namespace dovan::sim {
namespace {

using namespace std::chrono_literals;
using ble::GattStatus;
using ble::Uuid;

constexpr auto kAnswerTimeout = 10s;

// One answer the central waits for. Answers come back in request order. Its state and body
// are the channel's, under the channel's lock.
struct Pending {
    std::uint8_t answer_op = 0;
    enum class State { Waiting, Answered, Failed } state = State::Waiting;
    Bytes body;
};

// What the reader thread and the callers share. The reader holds it, never the Connection,
// so the Connection always ends on a caller's thread and can wait for its reader.
class Channel {
public:
    explicit Channel(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

    // Sends a request and returns the answer slot.
    Result<std::shared_ptr<Pending>> send(std::uint8_t op, const Bytes& body) {
        auto p = std::make_shared<Pending>();
        p->answer_op = static_cast<std::uint8_t>(op | ANSWER_BIT);
        Bytes msg = encode_message(op, body);
        MutexLock write_lock(write_mu_);
        {
            MutexLock lock(mu_);
            if (closed_) return fail_text("连接已断开");
            pending_.push_back(p);
        }
        if (auto written = write_all(*stream_, msg); !written) {
            const std::string why = "写入 GATT 连接失败: " + written.error().text;
            close(why);
            return fail_text(why);
        }
        return p;
    }

    // Blocks until the slot is answered or the link fails.
    Result<Bytes> wait(const std::shared_ptr<Pending>& p) {
        MutexLock lock(mu_);
        if (!cv_.wait_for(lock, kAnswerTimeout, [&] {
                mu_.assert_held();
                return p->state != Pending::State::Waiting;
            }))
            return fail_text("等待 GATT 应答超时");
        if (p->state == Pending::State::Failed) return fail_text("连接已断开");
        return p->body;
    }

    Result<Bytes> request(std::uint8_t op, const Bytes& body) {
        auto p = send(op, body);
        if (!p) return fail(p.error());
        return wait(*p);
    }

    Pending::State state_of(const Pending& p) {
        MutexLock lock(mu_);
        return p.state;
    }

    std::uint64_t add_handler(const Uuid& ch, ble::ValueHandler h) {
        MutexLock lock(mu_);
        handlers_[++next_token_] = {ch, std::move(h)};
        return next_token_;
    }
    bool remove_handler(std::uint64_t token) {
        MutexLock lock(mu_);
        return handlers_.erase(token) > 0;
    }

    // Ends the connection once; the link-state handler hears `reason`.
    void close(const std::string& reason) {
        ble::LinkStateHandler handler;
        {
            MutexLock lock(mu_);
            if (closed_) return;
            closed_ = true;
            close_reason_ = reason;
            for (auto& p : pending_) p->state = Pending::State::Failed;
            pending_.clear();
            handler = link_handler_;
        }
        stream_->shutdown();
        cv_.notify_all();
        if (handler) handler(ble::LinkStateEvent{false, reason});
    }

    void set_link_handler(ble::LinkStateHandler handler) {
        std::string gone;
        {
            MutexLock lock(mu_);
            link_handler_ = std::move(handler);
            if (!closed_) return;
            gone = close_reason_;
            handler = link_handler_;
        }
        if (handler) handler(ble::LinkStateEvent{false, gone});
    }

    void read_loop() {
        Message m;
        std::string why = "对端断开了 GATT 连接";
        while (read_message(*stream_, m)) {
            if (!dispatch(m)) {
                why = "对端违反 GATT 协议，连接已关闭";
                break;
            }
        }
        close(why);
    }

private:

    // False when the message breaks the protocol; the connection is then closed.
    bool dispatch(Message& m) {
        if (m.op == OP_NOTIFY) {
            if (m.body.size() < 17 || m.body.size() > 16 + kMaxValue) return false;
            Uuid ch = uuid_at(m.body, 0);
            Bytes value(m.body.begin() + 16, m.body.end());
            std::vector<ble::ValueHandler> targets;
            {
                MutexLock lock(mu_);
                for (auto& [token, h] : handlers_)
                    if (h.first == ch) targets.push_back(h.second);
            }
            for (auto& h : targets) h(value);
            return true;
        }
        std::shared_ptr<Pending> p;
        {
            MutexLock lock(mu_);
            if (pending_.empty() || pending_.front()->answer_op != m.op) return false;
            bool list = m.op == (OP_SERVICES | ANSWER_BIT) || m.op == (OP_CHARACTERISTICS | ANSWER_BIT);
            if (m.body.empty() || (list ? (m.body.size() - 1) % 16 != 0 : m.body.size() != 1))
                return false;
            p = pending_.front();
            pending_.pop_front();
            p->body = std::move(m.body);
            p->state = Pending::State::Answered;
        }
        cv_.notify_all();
        return true;
    }

    const std::unique_ptr<Stream> stream_;
    Mutex write_mu_;  // one request on the stream at a time; taken before mu_
    Mutex mu_;
    CondVar cv_;
    bool closed_ DOVAN_GUARDED_BY(mu_) = false;
    std::string close_reason_ DOVAN_GUARDED_BY(mu_);
    ble::LinkStateHandler link_handler_ DOVAN_GUARDED_BY(mu_);
    std::deque<std::shared_ptr<Pending>> pending_ DOVAN_GUARDED_BY(mu_);
    std::map<std::uint64_t, std::pair<Uuid, ble::ValueHandler>> handlers_ DOVAN_GUARDED_BY(mu_);
    std::uint64_t next_token_ DOVAN_GUARDED_BY(mu_) = 0;
};

// One GATT connection to a simulated phone, with its reader thread.
class Connection {
public:
    explicit Connection(std::unique_ptr<Stream> stream) : channel_(std::make_shared<Channel>(std::move(stream))) {}
    ~Connection() {
        channel_->close("本端断开");  // ends the reader's blocking read
        if (reader_.joinable()) {
            // Only a handler on the reader that drops the last device reference lands here.
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();
            else
                reader_.join();
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() {
        reader_ = std::thread([channel = channel_] { channel->read_loop(); });
    }

    Result<std::shared_ptr<Pending>> send(std::uint8_t op, const Bytes& body) { return channel_->send(op, body); }
    Result<Bytes> wait(const std::shared_ptr<Pending>& p) { return channel_->wait(p); }
    Result<Bytes> request(std::uint8_t op, const Bytes& body) { return channel_->request(op, body); }
    Pending::State state_of(const Pending& p) { return channel_->state_of(p); }
    std::uint64_t add_handler(const Uuid& ch, ble::ValueHandler h) { return channel_->add_handler(ch, std::move(h)); }
    bool remove_handler(std::uint64_t token) { return channel_->remove_handler(token); }
    void close(const std::string& reason) { channel_->close(reason); }
    void set_link_handler(ble::LinkStateHandler handler) { channel_->set_link_handler(std::move(handler)); }

private:
    std::shared_ptr<Channel> channel_;
    std::thread reader_;
};

std::vector<Uuid> uuids_after_status(const Bytes& body) {
    std::vector<Uuid> out;
    for (std::size_t off = 1; off + 16 <= body.size(); off += 16) out.push_back(uuid_at(body, off));
    return out;
}

class SimWrite final : public ble::WriteOperation {
public:
    SimWrite(std::shared_ptr<Connection> conn, std::shared_ptr<Pending> p)
        : conn_(std::move(conn)), p_(std::move(p)) {}
    ble::AsyncStatus status() const override {
        switch (conn_->state_of(*p_)) {
            case Pending::State::Waiting: return ble::AsyncStatus::Started;
            case Pending::State::Answered: return ble::AsyncStatus::Completed;
            default: return ble::AsyncStatus::Error;
        }
    }
    Result<GattStatus> results() const override {
        if (conn_->state_of(*p_) != Pending::State::Answered) return fail_text("写操作尚未完成");
        return ble::gatt_status_from_byte(p_->body[0]);
    }

private:
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<Pending> p_;
};

class SimCharacteristic final : public ble::Characteristic {
public:
    SimCharacteristic(std::shared_ptr<Connection> c, Uuid u) : conn_(std::move(c)), uuid_(u) {}
    Uuid uuid() const override { return uuid_; }
    Result<GattStatus> subscribe_notify() override {
        Bytes body;
        append_uuid(body, uuid_);
        auto r = conn_->request(OP_SUBSCRIBE, body);
        if (!r) return fail(r.error());
        return ble::gatt_status_from_byte((*r)[0]);
    }
    Result<std::uint64_t> add_value_changed(ble::ValueHandler handler) override {
        return conn_->add_handler(uuid_, std::move(handler));
    }
    Status remove_value_changed(std::uint64_t token) override {
        if (!conn_->remove_handler(token)) return fail_text("未找到通知处理器");
        return {};
    }
    Result<std::shared_ptr<ble::WriteOperation>> write_value(ByteView value) override {
        if (value.empty() || value.size() > kMaxValue)
            return fail_text(format_text("写入值长度非法：{}B", value.size()));
        Bytes body;
        body.reserve(16 + value.size());
        append_uuid(body, uuid_);
        body.insert(body.end(), value.begin(), value.end());
        auto p = conn_->send(OP_WRITE, body);
        if (!p) return fail(p.error());
        return std::shared_ptr<ble::WriteOperation>(std::make_shared<SimWrite>(conn_, *p));
    }

private:
    std::shared_ptr<Connection> conn_;
    Uuid uuid_;
};

class SimService final : public ble::Service {
public:
    SimService(std::shared_ptr<Connection> c, Uuid u) : conn_(std::move(c)), uuid_(u) {}
    Uuid uuid() const override { return uuid_; }
    Result<ble::CharacteristicsResult> characteristics_for_uuid(const Uuid& uuid) override {
        Bytes body;
        append_uuid(body, uuid_);
        append_uuid(body, uuid);
        auto r = conn_->request(OP_CHARACTERISTICS, body);
        if (!r) return fail(r.error());
        ble::CharacteristicsResult out;
        out.status = ble::gatt_status_from_byte((*r)[0]);
        for (const auto& u : uuids_after_status(*r))
            out.characteristics.push_back(std::make_shared<SimCharacteristic>(conn_, u));
        return out;
    }

private:
    std::shared_ptr<Connection> conn_;
    Uuid uuid_;
};

class SimDevice final : public ble::Device {
public:
    SimDevice(std::uint64_t addr, std::shared_ptr<Connection> c) : addr_(addr), conn_(std::move(c)) {}
    ~SimDevice() override {
        // Dropping the device ends the connection; whoever listened asked for that.
        conn_->set_link_handler(nullptr);
        conn_->close("本端断开");
    }
    std::uint64_t address() const override { return addr_; }
    Status on_link_state(ble::LinkStateHandler handler) override {
        conn_->set_link_handler(std::move(handler));
        return {};
    }
    Result<ble::ServicesResult> services_for_uuid(const Uuid& uuid) override {
        Bytes body;
        append_uuid(body, uuid);
        return services(body);
    }
    Result<ble::ServicesResult> all_services() override { return services({}); }

private:
    Result<ble::ServicesResult> services(const Bytes& body) {
        auto r = conn_->request(OP_SERVICES, body);
        if (!r) return fail(r.error());
        ble::ServicesResult out;
        out.status = ble::gatt_status_from_byte((*r)[0]);
        for (const auto& u : uuids_after_status(*r))
            out.services.push_back(std::make_shared<SimService>(conn_, u));
        return out;
    }

    std::uint64_t addr_;
    std::shared_ptr<Connection> conn_;
};

Result<Transport> chosen(const std::optional<Transport>& given) {
    if (given) return *given;
    return transport_from_env();
}

class SimWatcher final : public ble::Watcher {
public:
    SimWatcher(std::string folder, std::optional<Transport> transport)
        : folder_(std::move(folder)), transport_(transport) {}
    ~SimWatcher() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        air_.reset();  // no longer findable in the folder
    }
    Status set_active_scanning() override { return {}; }
    Status on_received(ble::AdvertisementHandler handler) override {
        handler_ = std::move(handler);
        return {};
    }
    Status start() override {
        if (air_) return {};
        auto transport = chosen(transport_);
        if (!transport) return fail(transport.error());
        if (auto ready = prepare_radio_folder(folder_); !ready) return ready;
        auto air = open_air(*transport, folder_);
        if (!air) return fail(air.error());
        air_ = std::move(*air);
        thread_ = std::thread([this] { loop(); });
        return {};
    }

private:
    void loop() {
        std::vector<std::uint8_t> buf(4096);
        while (!stop_) {
            // The time-out lets the thread notice the stop flag.
            const auto n = air_->receive(buf, 200ms);
            if (!n || *n == 0) continue;
            auto adv = parse_advertisement(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
            if (adv && handler_) handler_(*adv);
        }
    }

    std::string folder_;
    std::optional<Transport> transport_;
    std::unique_ptr<AirReceiver> air_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    ble::AdvertisementHandler handler_;
};

class SimAdapter final : public ble::Adapter {
public:
    SimAdapter(std::string folder, std::optional<Transport> transport)
        : folder_(std::move(folder)), transport_(transport) {}
    Result<std::unique_ptr<ble::Watcher>> create_watcher() override {
        return std::unique_ptr<ble::Watcher>(std::make_unique<SimWatcher>(folder_, transport_));
    }
    Result<std::shared_ptr<ble::Device>> device_from_address(std::uint64_t address) override {
        auto transport = chosen(transport_);
        if (!transport) return fail(transport.error());
        if (auto ready = prepare_radio_folder(folder_); !ready) return fail(std::move(ready).error());
        auto stream = dial_gatt(*transport, folder_, address);
        if (!stream) return fail(stream.error());
        auto conn = std::make_shared<Connection>(std::move(*stream));
        conn->start();
        return std::shared_ptr<ble::Device>(std::make_shared<SimDevice>(address, conn));
    }

private:
    std::string folder_;
    std::optional<Transport> transport_;
};

}  // namespace

std::unique_ptr<ble::Adapter> make_sim_adapter(std::string folder) {
    return std::make_unique<SimAdapter>(std::move(folder), std::nullopt);
}

std::unique_ptr<ble::Adapter> make_sim_adapter(std::string folder, Transport transport) {
    return std::make_unique<SimAdapter>(std::move(folder), transport);
}

}  // namespace dovan::sim
