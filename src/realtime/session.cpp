// One WebSocket connection: its read loop and its outgoing queue.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "auth/token.hpp"
#include "core/log.hpp"
#include "http/upgrade.hpp"
#include "realtime/endpoint.hpp"
#include "realtime/liveness.hpp"

namespace tavrin::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The socket bound to its loop's concrete executor type: every operation of
// a connection carries copies of its executor, 8 bytes each where the
// type-erased one takes 48, which adds up over thousands of idle agents.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// What every connection of the endpoint shares; the connections keep it
// alive, so none outlives what it refers to.
struct EndpointState {
    EndpointState(WsHub& h, Lookups l, SocketOptions o)
        : hub(h), lookups(std::move(l)), opts(o), liveness(o.idle_timeout) {}
    WsHub& hub;
    // Set on shutdown: a connection that opens afterwards (its lookup was
    // still running) is sent away too.
    std::atomic<bool> leaving{false};
    const Lookups lookups;
    const SocketOptions opts;
    Liveness liveness;
};

// Needed only until the handshake is done.
struct HandshakeState {
    std::string token;
    std::string bytes_ahead;
};

class WsSession final : public SocketClient,
                        public Liveness::Member,
                        public std::enable_shared_from_this<WsSession> {
  public:
    // `client` is the upgrade request's: behind a load balancer the
    // socket's peer is the balancer, shared by every teacher.
    WsSession(Socket socket, std::shared_ptr<EndpointState> shared, std::shared_ptr<void> slot,
              const http::Request& client)
        : ws_(std::move(socket)), shared_(std::move(shared)), slot_(std::move(slot)) {
        if (!client.remote_address.empty())
            addr = client.remote_address + ":" + std::to_string(client.remote_port);
    }
    ~WsSession() override { shared_->liveness.leave(*this); }

    void start(bhttp::request<bhttp::string_body> raw, beast::flat_buffer read_ahead,
               ConnectParams params) {
        role = std::move(params.role);
        student_id = params.student_id;
        class_id = params.class_id;
        staff_id = params.staff_id;
        handshake_ = std::make_unique<HandshakeState>();
        handshake_->token = std::move(params.token);

        // Silent peers are found by the endpoint's liveness watch, which
        // costs far less per connection than the stream's own idle timer.
        websocket::stream_base::timeout t;
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        ws_.read_message_max(shared_->opts.max_message);
        // One frame per message: the default splits messages into 4 KiB
        // frames, a write each.
        ws_.auto_fragment(false);
        ws_.text(true);

        auto done = [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->drop();
            self->after_handshake();
        };
        if (read_ahead.size() == 0) return ws_.async_accept(raw, std::move(done));
        // Bytes the client sent before our answer: hand the request and them
        // back to the handshake, which keeps what follows the request.
        std::ostringstream head;
        head << raw.base();
        auto& ahead = handshake_->bytes_ahead;
        ahead = head.str() + raw.body() + beast::buffers_to_string(read_ahead.data());
        ws_.async_accept(asio::buffer(ahead), std::move(done));
    }

    void Send(std::shared_ptr<const std::string> text, bool stream_frame) override {
        std::lock_guard lk(out_mu_);
        if (closed_) return;
        queue_bytes_ += text->size();
        shared_->hub.note_queued_bytes(static_cast<std::int64_t>(text->size()));
        queue_.push_back({std::move(text), stream_frame});
        if (stream_frame) {
            ++stream_frames_;
            stream_bytes_ += queue_.back().text->size();
            drop_stale_frames();
        }
        if (writing_) return;
        writing_ = true;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }

  private:
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        bool stream_frame;
    };

    // A slow reader must not make everyone's frames pile up here: past the
    // bound the oldest stream frames go. Control messages always stay.
    void drop_stale_frames() {
        while (stream_frames_ > 1 && (stream_frames_ > shared_->opts.stream_queue_frames ||
                                      stream_bytes_ > shared_->opts.stream_queue_bytes)) {
            auto it = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Outgoing& o) { return o.stream_frame; });
            if (it == queue_.end()) break;
            --stream_frames_;
            stream_bytes_ -= it->text->size();
            unqueued(it->text->size());
            shared_->hub.note_dropped_frame();
            queue_.erase(it);
        }
    }

    void write_next() {
        {
            std::lock_guard lk(out_mu_);
            if (closed_ || queue_.empty()) {
                writing_ = false;
                in_flight_.text.reset();
                return;
            }
            in_flight_ = std::move(queue_.front());
            queue_.erase(queue_.begin());
            unqueued(in_flight_.text->size());
            if (in_flight_.stream_frame) {
                --stream_frames_;
                stream_bytes_ -= in_flight_.text->size();
            }
        }
        ws_.async_write(asio::buffer(*in_flight_.text),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->stop_sending();
                            self->write_next();
                        });
    }

    // Under out_mu_.
    void unqueued(std::size_t bytes) {
        queue_bytes_ -= bytes;
        shared_->hub.note_queued_bytes(-static_cast<std::int64_t>(bytes));
    }

    void stop_sending() {
        std::lock_guard lk(out_mu_);
        closed_ = true;
        unqueued(queue_bytes_);
        queue_.clear();  // a write in flight keeps its own message until it ends
        stream_frames_ = stream_bytes_ = 0;
    }

    void after_handshake() {
        std::string token = std::move(handshake_->token);
        handshake_.reset();
        if (role == kRoleTeacher) {
            auto claims = auth::ParseToken(token);
            if (!claims) return refuse();
            staff_id = claims->staff_id;
            token_iat_ = claims->iat;
            return look_up(
                [self = shared_from_this()] { return self->staff_still_allowed(false); });
        }
        if (role == kRoleStudent && shared_->lookups.class_of_student) {
            return look_up([self = shared_from_this()] {
                try {
                    auto c = self->shared_->lookups.class_of_student(self->student_id);
                    if (c > 0) self->class_id = c;
                } catch (const std::exception& e) {
                    log::error("socket class lookup failed: {}", e.what());
                }
                return true;
            });
        }
        open();
    }

    // Runs `check` on the lookup pool, then opens or refuses on the
    // connection's own loop.
    template <class Check>
    void look_up(Check check) {
        auto ex = ws_.get_executor();
        bool posted = shared_->lookups.pool &&
                      shared_->lookups.pool->post([self = shared_from_this(), check, ex] {
                          bool ok = check();
                          asio::post(ex, [self, ok] { ok ? self->open() : self->refuse(); });
                      });
        if (!posted) drop();
    }

    void open() {
        registered_ = true;
        shared_->hub.Register(shared_from_this());
        shared_->liveness.join(*this);
        // After joining: either the shutdown's nudge finds this connection
        // or this sees the flag it set before nudging.
        if (shared_->leaving.load()) go_away();
        if (role == kRoleTeacher) {
            recheck_timer_ = std::make_unique<Timer>(ws_.get_executor());
            schedule_recheck();
        }
        read_next();
    }

    // Blocking: runs on the lookup pool. A failed lookup refuses, as at
    // connect time.
    bool staff_still_allowed(bool fresh) {
        try {
            return shared_->lookups.staff_may_connect(staff_id, token_iat_, fresh);
        } catch (const std::exception& e) {
            log::error("socket account check failed: {}", e.what());
        }
        return false;
    }

    // A teacher's token is only as good as its account: a lock, a deletion
    // or a password change after the token was issued closes the socket
    // within one interval, even when the teacher sends nothing.
    void schedule_recheck() {
        recheck_timer_->expires_after(shared_->opts.teacher_recheck);
        recheck_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->ended_) return;
            if (!self->checking_) self->check_account(true);
            self->schedule_recheck();
        });
    }

    // Commands wait (in order) while the account is checked, and run only
    // when it is still allowed.
    void check_account(bool fresh) {
        checking_ = true;
        auto ex = ws_.get_executor();
        bool posted = shared_->lookups.pool &&
                      shared_->lookups.pool->post([self = shared_from_this(), ex, fresh] {
                          bool ok = self->staff_still_allowed(fresh);
                          asio::post(ex, [self, ok] { self->account_checked(ok); });
                      });
        if (!posted) {
            // The pool is swamped; commands wait for the next periodic look.
            checking_ = false;
        }
    }

    void account_checked(bool ok) {
        checking_ = false;
        if (ended_) return;
        if (!ok) {
            held_.clear();
            ended_ = true;
            if (registered_) shared_->hub.Unregister(shared_from_this());
            registered_ = false;
            return refuse();
        }
        auto commands = std::move(held_);
        held_.clear();
        for (auto& f : commands) apply_subscription(f);
    }

    // From the liveness watch's thread, with its lock held: the session is
    // alive as long as it has not left the watch.
    void nudge(Liveness::Nudge what) override {
        auto self = weak_from_this().lock();
        if (!self) return;
        asio::post(ws_.get_executor(), [self = std::move(self), what] {
            if (what == Liveness::Nudge::close) return self->drop();
            if (what == Liveness::Nudge::going_away) return self->go_away();
            self->ping();
        });
    }

    void ping() {
        if (pinging_) return;  // one ping at a time
        pinging_ = true;
        ws_.async_ping({},
                       [self = shared_from_this()](beast::error_code) { self->pinging_ = false; });
    }

    // The server is shutting down: agents reconnect elsewhere on 1001. The
    // read loop ends when the peer answers the close.
    void go_away() {
        if (ended_ || going_away_) return;
        going_away_ = true;
        stop_sending();
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code ec) {
                            if (ec) self->finish();
                        });
    }

    void refuse() {
        stop_sending();
        ws_.async_close(websocket::close_code::policy_error,
                        [self = shared_from_this()](beast::error_code) { self->drop(); });
    }

    // An idle connection waits with a tiny buffer: the read that starts a
    // message takes at most a few bytes, and only a message in progress gets
    // room to grow. Thousands of idle agents then cost little memory. The
    // rest of a message is read a frame's remaining payload at a time, so
    // the buffer grows to the message and no further: a fixed large read
    // would push it past what is kept and reallocate it for every frame.
    void read_next() {
        std::size_t limit = ws_.is_message_done()
                                ? kFirstPart
                                : std::clamp<std::size_t>(ws_.read_size_hint(in_), 1, kLaterPart);
        ws_.async_read_some(in_, limit,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->finish();
                                self->heard();
                                if (self->ws_.is_message_done()) self->on_message();
                                self->read_next();
                            });
    }

    void on_message() {
        std::string_view text(static_cast<const char*>(in_.data().data()), in_.size());
        if (auto plain = scan_plain_stream_frame(text))
            shared_->hub.RelayFrame(student_id, plain->event, plain->image_json);
        else if (auto frame = decode_client_frame(text))
            act(*frame);
        in_.consume(in_.size());
        // Keep room for the next screenshot, but not a burst's worth forever.
        if (in_.capacity() > kKeepBuffer) in_.shrink_to_fit();
    }

    void act(const ClientFrame& f) {
        switch (f.event) {
            case ClientEvent::subscribe:
            case ClientEvent::unsubscribe: {
                if (role != kRoleTeacher || ended_) return;
                if (held_.size() >= kMaxHeldCommands) return;
                held_.push_back(f);
                if (!checking_) check_account(false);
                return;
            }
            case ClientEvent::screenshot_frame:
            case ClientEvent::webcam_frame:
                shared_->hub.RelayFrame(student_id, f.event,
                                        boost::json::serialize(frame_image(f.data)));
                return;
        }
    }

    void apply_subscription(const ClientFrame& f) {
        auto student = subscription_student(f.data);
        if (!student) return;
        if (f.event == ClientEvent::subscribe)
            shared_->hub.Subscribe(addr, *student);
        else
            shared_->hub.Unsubscribe(addr, *student);
    }

    void finish() {
        if (registered_) shared_->hub.Unregister(shared_from_this());
        registered_ = false;
        drop();
    }

    void drop() {
        ended_ = true;
        if (recheck_timer_) recheck_timer_->cancel();
        stop_sending();
        beast::error_code ec;
        ws_.next_layer().shutdown(Socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    static constexpr std::size_t kKeepBuffer = 1024 * 1024;
    // Commands queued behind one account check; a flood beyond is dropped.
    static constexpr std::size_t kMaxHeldCommands = 256;
    static constexpr std::size_t kFirstPart = 64;
    static constexpr std::size_t kLaterPart = 1024 * 1024;

    // Compression is never offered, so its support is left out.
    websocket::stream<Socket, false> ws_;
    std::shared_ptr<EndpointState> shared_;
    std::shared_ptr<void> slot_;
    std::unique_ptr<HandshakeState> handshake_;
    beast::flat_buffer in_;
    bool registered_ = false;
    bool pinging_ = false;
    // Teachers only.
    std::optional<std::int64_t> token_iat_;
    std::unique_ptr<Timer> recheck_timer_;
    std::vector<ClientFrame> held_;
    bool checking_ = false;
    bool ended_ = false;
    bool going_away_ = false;

    std::mutex out_mu_;            // guards the queue below; the hub may hold its lock
    std::vector<Outgoing> queue_;  // short: a vector beats a deque's empty blocks
    Outgoing in_flight_;
    std::size_t stream_frames_ = 0, stream_bytes_ = 0;
    std::size_t queue_bytes_ = 0;  // all of queue_, for the hub's figure
    bool writing_ = false;
    bool closed_ = false;
};

class Endpoint final : public http::UpgradeHandler {
  public:
    Endpoint(WsHub& hub, Lookups lookups, SocketOptions opts)
        : shared_(std::make_shared<EndpointState>(hub, std::move(lookups), opts)) {}
    ~Endpoint() override { shared_->liveness.stop(); }

    void stop() override { shared_->liveness.stop(); }
    std::size_t go_away() override {
        // Before any socket closes: the records of the subscriptions still
        // open end as the server's doing, not as the teachers' leaving. This
        // waits (briefly) for the database, once, at shutdown.
        shared_->hub.EndViewAudit();
        shared_->leaving.store(true);
        return shared_->liveness.nudge_all(Liveness::Nudge::going_away);
    }

    void accept(tcp::socket socket, beast::flat_buffer read_ahead,
                bhttp::request<bhttp::string_body> raw, http::Request request,
                std::shared_ptr<void> slot) override {
        auto bound = rebind(socket);
        if (!bound) return;  // closes the connection
        auto s = std::make_shared<WsSession>(std::move(*bound), shared_, std::move(slot), request);
        s->start(std::move(raw), std::move(read_ahead), read_connect_params(request));
    }

  private:
    // The same connection on a socket of the concrete executor type, or
    // nothing when it cannot be moved (the socket is then closed).
    static std::optional<Socket> rebind(tcp::socket& s) {
        auto* ex = s.get_executor().target<asio::io_context::executor_type>();
        if (!ex) {
            log::error("socket endpoint: connection not bound to an event loop");
            return std::nullopt;
        }
        beast::error_code ec;
        auto protocol = s.local_endpoint(ec).protocol();
        if (ec) return std::nullopt;
        auto fd = s.release(ec);
        if (ec) return std::nullopt;
        Socket out(*ex);
        out.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return std::nullopt;
        }
        return out;
    }

    std::shared_ptr<EndpointState> shared_;
};

}  // namespace

std::shared_ptr<http::UpgradeHandler> make_socket_endpoint(WsHub& hub, Lookups lookups,
                                                           SocketOptions options) {
    return std::make_shared<Endpoint>(hub, std::move(lookups), options);
}

}  // namespace tavrin::realtime
