#include "lan/tcp_channel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <system_error>

#include "lan/detail/tcp_shared.h"
#include "platform/debug_log.h"
#include "protocol/frame.h"

namespace dovan {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

using net::IoWait;
using net::NetErrc;

void apply_socket_settings(net::Socket& s, const TcpChannelOptions& o) {
    (void)s.set_nonblocking(false);
    s.set_no_delay();
    s.set_timeouts(o.receive_timeout, o.send_timeout);
}

// A connection the core has not heard of yet goes unmentioned: its accept is taken back.
// Accept failures (connection 0) keep only the first reason until the core takes it.
void post_close(TcpShared& sh, std::uint64_t conn, std::string reason) DOVAN_EXCLUDES(sh.events_mu) {
    {
        MutexLock lock(sh.events_mu);
        if (conn == 0) {
            if (std::any_of(sh.closed.begin(), sh.closed.end(), [](const TcpClosed& c) { return c.conn == 0; }))
                return;
        } else {
            auto it = std::find_if(sh.accepted.begin(), sh.accepted.end(),
                                   [&](const TcpAccepted& a) { return a.conn == conn; });
            if (it != sh.accepted.end()) {
                sh.accepted.erase(it);
                return;
            }
        }
        sh.closed.push_back(TcpClosed{conn, std::move(reason)});
    }
    if (sh.options.on_work) sh.options.on_work();
}

// A frame the writer holds stays counted until its send ends.
void drop_unsent(TcpShared& sh) DOVAN_REQUIRES(sh.out_mu) {
    for (const Bytes& f : sh.out) sh.out_bytes -= f.size();
    sh.out.clear();
}

std::vector<TcpShared::Connection>::iterator find_conn(TcpShared& sh, std::uint64_t id)
    DOVAN_REQUIRES(sh.conns_mu) {
    return std::find_if(sh.conns.begin(), sh.conns.end(), [&](const auto& c) { return c.id == id; });
}

bool conn_gone(TcpShared& sh, std::uint64_t id) DOVAN_EXCLUDES(sh.conns_mu) {
    MutexLock lock(sh.conns_mu);
    return find_conn(sh, id) == sh.conns.end();
}

bool conn_bound(TcpShared& sh, std::uint64_t id) DOVAN_EXCLUDES(sh.conns_mu) {
    MutexLock lock(sh.conns_mu);
    auto it = find_conn(sh, id);
    return it != sh.conns.end() && it->bound;
}

// Called under conns_mu. The shutdown reaches the reader's handle too (both name one
// socket), so a reader blocked in the middle of a frame leaves at once instead of serving a
// dropped peer, and a send in progress fails at once.
void shut(const TcpShared::Connection& c) { c.write_socket->shutdown_both(); }

// Frames still waiting for the writer go with their connection.
void drop_unsent_of(TcpShared& sh, const std::vector<std::uint64_t>& ids) DOVAN_EXCLUDES(sh.out_mu) {
    MutexLock lock(sh.out_mu);
    if (std::find(ids.begin(), ids.end(), sh.out_conn) != ids.end()) drop_unsent(sh);
}

// Drops the connections `pick` selects; returns how many went.
template <class Pick>
std::size_t drop_connections(TcpShared& sh, Pick pick) DOVAN_EXCLUDES(sh.conns_mu, sh.out_mu) {
    std::vector<std::uint64_t> dropped;
    {
        MutexLock lock(sh.conns_mu);
        for (auto it = sh.conns.begin(); it != sh.conns.end();) {
            if (pick(*it)) {
                shut(*it);
                dropped.push_back(it->id);
                it = sh.conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!dropped.empty()) drop_unsent_of(sh, dropped);
    return dropped.size();
}

void drop_connection(TcpShared& sh, std::uint64_t id) {
    drop_connections(sh, [&](const TcpShared::Connection& c) { return c.id == id; });
}

// Room for one more connection from `peer`: the oldest unbound connection
// of the same address when it already holds its share, otherwise, when the table is full,
// the oldest unbound connection of the address that holds the most. So a stranger cannot
// keep the phone out by holding connections, only displace its own or those of another
// stranger that holds as many; the bound connection is never displaced.
std::optional<std::uint64_t> displaced_by(const TcpShared& sh, const SocketAddress& peer)
    DOVAN_REQUIRES(sh.conns_mu) {
    auto unbound_of = [&](const SocketAddress& a) {
        sh.conns_mu.assert_held();
        return static_cast<std::size_t>(std::count_if(sh.conns.begin(), sh.conns.end(), [&](const auto& c) {
            return !c.bound && c.peer.same_ip(a);
        }));
    };
    auto oldest_unbound_of = [&](const SocketAddress& a) -> std::optional<std::uint64_t> {
        sh.conns_mu.assert_held();
        for (const auto& c : sh.conns)
            if (!c.bound && c.peer.same_ip(a)) return c.id;
        return std::nullopt;
    };
    if (unbound_of(peer) >= TCP_MAX_UNBOUND_PER_ADDRESS) return oldest_unbound_of(peer);
    if (sh.conns.size() < TCP_MAX_CONNECTIONS) return std::nullopt;
    const TcpShared::Connection* busiest = nullptr;
    std::size_t most = 0;
    for (const auto& c : sh.conns) {
        if (c.bound) continue;
        const std::size_t n = unbound_of(c.peer);
        if (n > most) {
            most = n;
            busiest = &c;
        }
    }
    if (!busiest) return std::nullopt;
    return busiest->id;
}

// How a connection's reading stopped: `reason` is empty when the core gave it up.
struct ConnectionEnd {
    std::optional<std::string> reason;
};

class ConnectionReader {
public:
    // `bind_end` counts from the accept, so the time the thread takes to start is the
    // peer's, as it would be on a busy machine.
    ConnectionReader(net::Socket& socket, std::uint64_t conn, TcpShared& sh, Instant bind_end)
        : socket_(socket), conn_(conn), sh_(sh), bind_end_(bind_end) {}

    ConnectionEnd serve() {
        std::array<std::uint8_t, FRAME_HEADER_LEN> header{};
        while (sh_.running.load()) {
            frame_end_.reset();
            if (auto end = read_exact(header.data(), header.size())) return *end;
            auto parsed = parse_header(ByteView(header));
            if (!parsed) return {"帧解析失败: " + parsed.error().display()};
            Bytes frame(parsed->frame_len());
            std::memcpy(frame.data(), header.data(), header.size());
            if (auto end = read_exact(frame.data() + header.size(), frame.size() - header.size())) {
                return *end;
            }
            if (auto end = enqueue(std::move(frame))) return *end;
        }
        return {};
    }

private:
    // Progress survives receive time-outs: a peer that pauses inside a frame stays in
    // step, but only until the frame's deadline.
    std::optional<ConnectionEnd> read_exact(std::uint8_t* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (auto end = past_deadline()) return end;
            // Read first and wait only when nothing is there: under a stream the data is
            // usually waiting, and a wait before every read doubles the system calls.
            auto r = socket_.recv(std::span(buf + got, n - got), IoWait::NoWait);
            if (r && *r > 0) {
                if (!frame_end_) {
                    const auto now = sh_.now();
                    if (!now) return ConnectionEnd{};
                    frame_end_ = *now + sh_.options.frame_deadline;
                }
                got += *r;
                continue;
            }
            if (!r && r.error().is(NetErrc::WouldBlock)) {
                if (!readable()) {
                    if (conn_gone(sh_, conn_)) return given_up();
                    if (!sh_.running.load()) return ConnectionEnd{};
                }
                continue;
            }
            // After the core's shutdown the socket reads as closed: that is its decision,
            // not the peer's, and was already told.
            if (!sh_.running.load()) return ConnectionEnd{};
            if (conn_gone(sh_, conn_)) return given_up();
            if (r) return ConnectionEnd{"连接被关闭"};
            if (r.error().is(NetErrc::Interrupted)) continue;
            return ConnectionEnd{"IO 失败: " + r.error().text()};
        }
        return std::nullopt;
    }

    ConnectionEnd given_up() const {
        console_line(format_text("[Dovan] TCP #{} 本端已判死，收线后回到监听", conn_));
        return ConnectionEnd{};
    }

    // A clock that has gone means the channel stopped: the reader leaves without a word.
    std::optional<ConnectionEnd> past_deadline() {
        const auto now = sh_.now();
        if (!now) return ConnectionEnd{};
        if (frame_end_ && *now >= *frame_end_)
            return ConnectionEnd{format_text("一帧 {} 内未收完，断开",
                                             duration_text(sh_.options.frame_deadline))};
        if (!bound_) bound_ = conn_bound(sh_, conn_);
        if (!bound_ && *now >= bind_end_)
            return ConnectionEnd{format_text("{} 内未完成通道绑定，断开",
                                             duration_text(sh_.options.bind_deadline))};
        return std::nullopt;
    }

    // Waits for data at most until the next deadline or the receive time-out.
    bool readable() {
        const auto now = sh_.now();
        if (!now) return false;
        auto until = *now + sh_.options.receive_timeout;
        if (frame_end_) until = std::min(until, *frame_end_);
        if (!bound_) until = std::min(until, bind_end_);
        const auto ms = duration_cast<milliseconds>(until - *now).count() + 1;
        const auto ready = socket_.wait_readable(milliseconds(std::clamp<std::int64_t>(ms, 1, INT_MAX)));
        return ready && *ready;
    }

    bool fits(std::size_t frame_len) const DOVAN_REQUIRES(sh_.queue_mu) {
        return sh_.queue.empty() || (sh_.queue.size() < TCP_QUEUE_MAX_FRAMES &&
                                     sh_.queued_bytes + frame_len <= TCP_QUEUE_MAX_BYTES);
    }

    std::optional<ConnectionEnd> enqueue(Bytes frame) DOVAN_EXCLUDES(sh_.queue_mu, sh_.wake_mu) {
        const auto& o = sh_.options;
        // Only waits that time out count: a wake means the core is still draining.
        Duration waited{0};
        for (;;) {
            std::uint32_t seen = 0;
            std::size_t queued = 0;
            {
                MutexLock lock(sh_.queue_mu);
                if (fits(frame.size()) || !sh_.running.load()) {
                    sh_.queued_bytes += frame.size();
                    sh_.queue.push_back(TcpFrame{conn_, std::move(frame)});
                    if (sh_.options.on_work) sh_.options.on_work();
                    return std::nullopt;
                }
                seen = sh_.wake_word.load();
                queued = sh_.queue.size();
            }
            ++episodes_;
            if (episodes_ % 64 == 1 && debug_log_enabled()) {
                emit_event(LogLevel::Info, "lan", "tcp.rx.backpressure",
                           {{"conn", std::to_string(conn_)},
                            {"queued", std::to_string(queued)},
                            {"episodes", std::to_string(episodes_)}});
            }
            bool woken = false;
            {
                MutexLock wl(sh_.wake_mu);
                woken = sh_.wake_cv.wait_for(wl, o.queue_wait,
                                             [&] {
                                                 sh_.wake_mu.assert_held();
                                                 return sh_.wake_word.load() != seen;
                                             });
            }
            if (!woken) {
                waited += o.queue_wait;
                if (waited >= o.backpressure_give_up) {
                    return ConnectionEnd{format_text(
                        "入站队列 {} 内无人取帧，本机吃不下了，主动断开",
                        duration_text(o.backpressure_give_up))};
                }
            }
            // A connection the core has already dropped is not worth waiting for.
            if (conn_gone(sh_, conn_)) return ConnectionEnd{};
        }
    }

    net::Socket& socket_;
    std::uint64_t conn_;
    TcpShared& sh_;
    std::uint64_t episodes_ = 0;
    Instant bind_end_;
    std::optional<Instant> frame_end_;
    bool bound_ = false;
};

// Waits for a pending connection at most `idle`, so the running flag is seen promptly.
void wait_for_listener(const net::Socket& listener, Duration idle) {
    const auto ms = duration_cast<milliseconds>(idle).count();
    (void)listener.wait_readable(milliseconds(ms > 0 ? ms : 1));
}

}  // namespace

TcpChannelOptions TcpChannelOptions::loopback(std::uint16_t port) {
    TcpChannelOptions o;
    o.bind_ipv4 = 0x7F000001;
    o.port = port;
    return o;
}

std::string duration_text(Duration d) {
    auto ms = duration_cast<milliseconds>(d).count();
    if (ms % 1000 == 0) return format_text("{}s", ms / 1000);
    return format_text("{}ms", ms);
}

namespace {

// One connection's reader: serves it until it ends, then lets go of it.
void serve_connection(net::Socket read_socket, std::uint64_t id, Instant bind_end,
                      const std::shared_ptr<TcpShared>& shared) {
    TcpShared& sh = *shared;
    ConnectionEnd end = ConnectionReader(read_socket, id, sh, bind_end).serve();
    if (end.reason) post_close(sh, id, std::move(*end.reason));
    read_socket.reset();
    drop_connection(sh, id);
}

struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

void join_finished(std::vector<Reader>& readers) {
    std::erase_if(readers, [](Reader& r) {
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
    });
}

// The accept thread's body; owns the listener and closes it when the running flag drops,
// after the readers it started have ended.
void reader_main(net::Socket listener, const std::shared_ptr<TcpShared>& shared) {
    TcpShared& sh = *shared;
    const auto& o = sh.options;
    std::uint64_t counter = 0;
    // Each ends soon after its connection leaves the table, which it does at the latest
    // when the running flag drops.
    std::vector<Reader> readers;
    while (sh.running.load()) {
        join_finished(readers);
        auto accepted = listener.accept();
        if (!accepted) {
            const net::NetError& err = accepted.error();
            if (err.is(NetErrc::WouldBlock)) {
                wait_for_listener(listener, o.accept_idle);
                continue;
            }
            if (err.is(NetErrc::Interrupted)) continue;
            post_close(sh, 0, "TCP accept 失败: " + err.text());
            std::this_thread::sleep_for(o.accept_error_pause);
            continue;
        }
        net::Socket read_socket = std::move(accepted->socket);
        const SocketAddress peer(accepted->peer);
        if (!sh.running.load()) break;
        const auto accepted_at = sh.now();
        if (!accepted_at) break;

        auto write_socket = read_socket.duplicate();
        if (!write_socket) {
            post_close(sh, 0, "复制 TCP 句柄失败: " + write_socket.error().text());
            continue;
        }
        auto shared_write_socket = std::make_shared<net::Socket>(std::move(*write_socket));
        std::uint64_t id = ++counter;
        if (debug_log_enabled()) {
            emit_event(LogLevel::Info, "lan", "tcp.accept",
                       {{"conn", std::to_string(id)}, {"addr", peer.text()}});
        }
        apply_socket_settings(*shared_write_socket, o);
        apply_socket_settings(read_socket, o);
        // In the table and announced before its reader starts, so the reader cannot
        // mistake it for one the core dropped, nor end it before the core could hear of it.
        std::optional<std::uint64_t> displaced;
        {
            MutexLock lock(sh.conns_mu);
            displaced = displaced_by(sh, peer);
            if (displaced) {
                auto it = find_conn(sh, *displaced);
                shut(*it);
                sh.conns.erase(it);
            }
            sh.conns.push_back(TcpShared::Connection{id, shared_write_socket, peer, *accepted_at, false});
        }
        if (displaced) {
            drop_unsent_of(sh, {*displaced});
            post_close(sh, *displaced, "连接过多，让位给新连接");
        }
        {
            MutexLock lock(sh.events_mu);
            sh.accepted.push_back(TcpAccepted{id, peer});
        }
        if (o.on_work) o.on_work();
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread reader([read = std::move(read_socket), id, bind_end = *accepted_at + o.bind_deadline,
                                shared, done]() mutable {
                serve_connection(std::move(read), id, bind_end, shared);
                done->store(true);
            });
            readers.push_back(Reader{std::move(reader), std::move(done)});
        } catch (const std::system_error& e) {
            drop_connection(sh, id);
            post_close(sh, id, format_text("TCP 读线程启动失败: {}", e.what()));
            std::this_thread::sleep_for(o.accept_error_pause);
            continue;
        }
        console_line(format_text("[Dovan] TCP 对端已连接 #{} {}", id, peer.text()));
    }
    // Stopping shut every connection down, so each reader is on its way out.
    drop_connections(sh, [](const TcpShared::Connection&) { return true; });
    for (Reader& r : readers) r.thread.join();
}

// Sends one frame whole; a peer that takes no byte for `send_timeout` fails it as a
// blocking send with that time-out would.
std::optional<std::string> send_whole(net::Socket& socket, const Bytes& frame, Duration send_timeout) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const std::size_t n = std::min<std::size_t>(frame.size() - sent, INT_MAX);
        const auto r = socket.send(ByteView(frame).subspan(sent, n), IoWait::NoWait);
        if (r && *r > 0) {
            sent += *r;
            continue;
        }
        if (r) return "IO 失败: failed to write whole buffer";
        if (r.error().is(NetErrc::Interrupted)) continue;
        if (!r.error().is(NetErrc::WouldBlock)) return "IO 失败: " + r.error().text();
        const auto ms = std::max<std::int64_t>(1, duration_cast<milliseconds>(send_timeout).count());
        const auto ready = socket.wait_writable(milliseconds(std::min<std::int64_t>(ms, INT_MAX)));
        if (ready && !*ready) return "IO 失败: " + net::NetError::would_block().text();
        if (!ready && !ready.error().is(NetErrc::Interrupted)) return "IO 失败: " + ready.error().text();
    }
    return std::nullopt;
}

// The writer thread's body: sends queued frames in order until the running flag drops.
void writer_main(const std::shared_ptr<TcpShared>& shared) {
    TcpShared& sh = *shared;
    while (true) {
        Bytes frame;
        std::uint64_t conn = 0;
        {
            MutexLock lock(sh.out_mu);
            sh.out_cv.wait(lock, [&] {
                sh.out_mu.assert_held();
                return !sh.running.load() || (!sh.out.empty() && !sh.write_failure);
            });
            if (!sh.running.load()) return;
            frame = std::move(sh.out.front());
            sh.out.pop_front();
            conn = sh.out_conn;
        }

        std::shared_ptr<net::Socket> socket;
        {
            MutexLock conns_lock(sh.conns_mu);
            auto it = find_conn(sh, conn);
            if (it != sh.conns.end()) socket = it->write_socket;
        }
        std::optional<std::string> failed =
            socket ? send_whole(*socket, frame, sh.options.send_timeout) : std::optional<std::string>("连接已关闭");
        socket.reset();

        bool wake = false;
        {
            MutexLock lock(sh.out_mu);
            const std::size_t before = sh.out_bytes;
            sh.out_bytes -= frame.size();
            if (failed && conn == sh.out_conn && !sh.write_failure) {
                sh.write_failure = std::move(failed);
                drop_unsent(sh);
                wake = true;
            }
            // A core that found the queue full waits for room; half of it is worth a turn.
            if (before >= TCP_WRITE_QUEUE_MAX_BYTES / 2 && sh.out_bytes < TCP_WRITE_QUEUE_MAX_BYTES / 2) wake = true;
        }
        if (wake && sh.options.on_work) sh.options.on_work();
    }
}

}  // namespace

Result<TcpChannel> open_listener(const TcpChannelOptions& options, const Clock& clock) {
    SocketAddress bind_addr = SocketAddress::ipv4(options.bind_ipv4, options.port);
    auto listen_error = [&](const net::NetError& err) {
        return fail_text(format_text("TCP 监听 {} 失败: {}", bind_addr.text(), err.text()));
    };
    auto opened = net::Socket::tcp();
    if (!opened) return listen_error(opened.error());
    net::Socket socket = std::move(*opened);
    // Without it a restart cannot bind while old connections sit in TIME_WAIT.
    socket.set_reuse_address();
    if (auto r = socket.bind(bind_addr.endpoint()); !r) return listen_error(r.error());
    if (auto r = socket.listen(128); !r) return listen_error(r.error());
    if (auto r = socket.set_nonblocking(true); !r) {
        return fail_text("设置非阻塞失败: " + r.error().text());
    }
    std::uint16_t port = options.port;
    if (auto local = socket.local_endpoint(); local && local->family != net::IpFamily::None) {
        port = local->port;
    }
    auto shared = std::make_shared<TcpShared>(options, clock);
    std::thread writer;
    try {
        writer = std::thread(writer_main, shared);
    } catch (const std::system_error& e) {
        return fail_text(format_text("TCP 写线程启动失败: {}", e.what()));
    }
    std::thread reader;
    try {
        reader = std::thread(reader_main, std::move(socket), shared);
    } catch (const std::system_error& e) {
        shared->running.store(false);
        {
            MutexLock lock(shared->out_mu);
        }
        shared->out_cv.notify_all();
        writer.join();
        return fail_text(format_text("TCP 读线程启动失败: {}", e.what()));
    }
    return TcpChannel(std::move(shared), std::move(reader), std::move(writer), port);
}

TcpChannel& TcpChannel::operator=(TcpChannel&& other) noexcept {
    if (this != &other) {
        if (shared_) stop();
        if (reader_.joinable()) reader_.detach();
        if (writer_.joinable()) writer_.detach();
        shared_ = std::move(other.shared_);
        reader_ = std::move(other.reader_);
        writer_ = std::move(other.writer_);
        port_ = other.port_;
    }
    return *this;
}

TcpChannel::~TcpChannel() {
    if (shared_) stop();
    if (reader_.joinable()) reader_.detach();
    if (writer_.joinable()) writer_.detach();
}

std::optional<TcpAccepted> TcpChannel::take_accepted() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.events_mu);
    if (sh.accepted.empty()) return std::nullopt;
    TcpAccepted a = sh.accepted.front();
    sh.accepted.pop_front();
    return a;
}

std::optional<TcpClosed> TcpChannel::take_closed() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.events_mu);
    if (sh.closed.empty()) return std::nullopt;
    TcpClosed c = std::move(sh.closed.front());
    sh.closed.pop_front();
    return c;
}

std::optional<TcpFrame> TcpChannel::pop_frame() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.queue_mu);
    if (sh.queue.empty()) return std::nullopt;
    TcpFrame f = std::move(sh.queue.front());
    sh.queue.pop_front();
    sh.queued_bytes -= f.bytes.size();
    return f;
}

bool TcpChannel::has_frames() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.queue_mu);
    return !sh.queue.empty();
}

void TcpChannel::wake_reader() {
    TcpShared& sh = *shared_;
    {
        MutexLock lock(sh.wake_mu);
        sh.wake_word.fetch_add(1);
    }
    sh.wake_cv.notify_all();
}

Status TcpChannel::write_frames(std::uint64_t conn, std::vector<Bytes> frames) {
    TcpShared& sh = *shared_;
    const bool present = has_connection(conn);
    {
        MutexLock lock(sh.out_mu);
        if (sh.write_failure && conn == sh.out_conn) return fail_text(*sh.write_failure);
        if (!present) return frames.empty() ? Status{} : Status(fail_text("连接已关闭"));
        if (frames.empty()) return {};
        if (conn != sh.out_conn) {
            drop_unsent(sh);
            sh.out_conn = conn;
            sh.write_failure.reset();
        }
        for (Bytes& f : frames) {
            sh.out_bytes += f.size();
            sh.out.push_back(std::move(f));
        }
    }
    sh.out_cv.notify_one();
    return {};
}

Status TcpChannel::send_now(std::uint64_t conn, ByteView frame) {
    TcpShared& sh = *shared_;
    bool through_writer = false;
    {
        // The writer's connection gets its frames in order through the writer.
        MutexLock lock(sh.out_mu);
        through_writer = conn == sh.out_conn && !sh.write_failure;
    }
    if (through_writer) return write_frames(conn, {Bytes(frame.begin(), frame.end())});
    std::shared_ptr<net::Socket> socket;
    {
        MutexLock lock(sh.conns_mu);
        auto it = find_conn(sh, conn);
        if (it != sh.conns.end()) socket = it->write_socket;
    }
    if (!socket) return fail_text("连接已关闭");
    const auto r = socket->send(frame, IoWait::NoWait);
    if (r && *r == frame.size()) return {};
    close_connection(conn);
    return fail_text("IO 失败: " + (r ? std::string("failed to write whole buffer") : r.error().text()));
}

bool TcpChannel::write_room() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.out_mu);
    return sh.out_bytes < TCP_WRITE_QUEUE_MAX_BYTES;
}

void TcpChannel::close_connection(std::uint64_t conn) { drop_connection(*shared_, conn); }

void TcpChannel::close_all_connections() {
    drop_connections(*shared_, [](const TcpShared::Connection&) { return true; });
}

bool TcpChannel::has_connection() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.conns_mu);
    return !sh.conns.empty();
}

bool TcpChannel::has_connection(std::uint64_t conn) { return !conn_gone(*shared_, conn); }

bool TcpChannel::bind_connection(std::uint64_t conn) {
    TcpShared& sh = *shared_;
    {
        MutexLock lock(sh.conns_mu);
        auto it = find_conn(sh, conn);
        if (it == sh.conns.end()) return false;
        it->bound = true;
    }
    drop_connections(sh, [&](const TcpShared::Connection& c) { return c.id != conn; });
    return true;
}

std::optional<SocketAddress> TcpChannel::connection_peer(std::uint64_t conn) {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.conns_mu);
    auto it = find_conn(sh, conn);
    if (it == sh.conns.end()) return std::nullopt;
    return it->peer;
}

std::optional<SocketAddress> TcpChannel::bound_peer() {
    TcpShared& sh = *shared_;
    MutexLock lock(sh.conns_mu);
    for (const auto& c : sh.conns)
        if (c.bound) return c.peer;
    return std::nullopt;
}

void TcpChannel::stop() {
    TcpShared& sh = *shared_;
    sh.running.store(false);
    // The shutdowns end reads blocked in the sockets, so the listener's port is free at
    // once instead of after the receive time-out.
    close_all_connections();
    wake_reader();
    {
        MutexLock lock(sh.out_mu);  // so the writer cannot miss the flag
    }
    sh.out_cv.notify_all();
    // After this no thread of the channel reads the clock, which may go with the caller.
    sh.forget_clock();
}

void TcpChannel::stop_and_join() {
    if (shared_) stop();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
}

}  // namespace dovan
