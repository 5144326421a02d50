// One WebSocket connection: its read loop and its outgoing queue.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <sstream>
#include <vector>

#include "auth/token.hpp"
#include "core/log.hpp"
#include "http/upgrade.hpp"
#include "realtime/endpoint.hpp"

namespace tavrin::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class WsSession final : public SocketClient, public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket socket, WsHub& hub, const Lookups& lookups, const SocketOptions& opts,
              std::shared_ptr<void> slot)
        : ws_(std::move(socket)),
          hub_(hub),
          lookups_(lookups),
          opts_(opts),
          slot_(std::move(slot)) {
        beast::error_code ec;
        auto ep = ws_.next_layer().remote_endpoint(ec);
        if (!ec) addr = ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    void start(bhttp::request<bhttp::string_body> raw, beast::flat_buffer read_ahead,
               ConnectParams params) {
        role = std::move(params.role);
        student_id = params.student_id;
        class_id = params.class_id;
        staff_id = params.staff_id;
        token_ = std::move(params.token);

        websocket::stream_base::timeout t;
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = opts_.idle_timeout;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.read_message_max(opts_.max_message);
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
        bytes_ahead_ = head.str() + raw.body() + beast::buffers_to_string(read_ahead.data());
        ws_.async_accept(asio::buffer(bytes_ahead_), std::move(done));
    }

    void Send(std::shared_ptr<const std::string> text, bool stream_frame) override {
        std::lock_guard lk(out_mu_);
        if (closed_) return;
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
        while (stream_frames_ > 1 && (stream_frames_ > opts_.stream_queue_frames ||
                                      stream_bytes_ > opts_.stream_queue_bytes)) {
            auto it = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Outgoing& o) { return o.stream_frame; });
            if (it == queue_.end()) break;
            --stream_frames_;
            stream_bytes_ -= it->text->size();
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

    void stop_sending() {
        std::lock_guard lk(out_mu_);
        closed_ = true;
        queue_.clear();  // a write in flight keeps its own message until it ends
        stream_frames_ = stream_bytes_ = 0;
    }

    void after_handshake() {
        std::string().swap(bytes_ahead_);
        if (role == kRoleTeacher) {
            auto claims = auth::ParseToken(token_);
            std::string().swap(token_);
            if (!claims) return refuse();
            staff_id = claims->staff_id;
            return look_up([self = shared_from_this()] {
                bool ok = false;
                try {
                    ok = self->lookups_.staff_may_connect(self->staff_id);
                } catch (const std::exception& e) {
                    log::error("socket account check failed: {}", e.what());
                }
                return ok;
            });
        }
        std::string().swap(token_);
        if (role == kRoleStudent && lookups_.class_of_student) {
            return look_up([self = shared_from_this()] {
                try {
                    auto c = self->lookups_.class_of_student(self->student_id);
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
        bool posted = lookups_.pool && lookups_.pool->post([self = shared_from_this(), check, ex] {
            bool ok = check();
            asio::post(ex, [self, ok] { ok ? self->open() : self->refuse(); });
        });
        if (!posted) drop();
    }

    void open() {
        registered_ = true;
        hub_.Register(shared_from_this());
        read_next();
    }

    void refuse() {
        stop_sending();
        ws_.async_close(websocket::close_code::policy_error,
                        [self = shared_from_this()](beast::error_code) { self->drop(); });
    }

    // An idle connection waits with a tiny buffer: the read that starts a
    // message takes at most a few bytes, and only a message in progress gets
    // room to grow. Thousands of idle agents then cost little memory.
    void read_next() {
        std::size_t limit = ws_.is_message_done() ? kFirstPart : kLaterPart;
        ws_.async_read_some(in_, limit,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->finish();
                                if (self->ws_.is_message_done()) self->on_message();
                                self->read_next();
                            });
    }

    void on_message() {
        std::string_view text(static_cast<const char*>(in_.data().data()), in_.size());
        if (auto frame = decode_client_frame(text)) act(*frame);
        in_.consume(in_.size());
        // Keep room for the next screenshot, but not a burst's worth forever.
        if (in_.capacity() > kKeepBuffer) in_.shrink_to_fit();
    }

    void act(const ClientFrame& f) {
        switch (f.event) {
            case ClientEvent::subscribe:
            case ClientEvent::unsubscribe: {
                if (role != kRoleTeacher) return;
                auto student = subscription_student(f.data);
                if (!student) return;
                if (f.event == ClientEvent::subscribe)
                    hub_.Subscribe(addr, *student);
                else
                    hub_.Unsubscribe(addr, *student);
                return;
            }
            case ClientEvent::screenshot_frame:
            case ClientEvent::webcam_frame:
                hub_.RelayFrame(student_id, f.event, f.data);
                return;
        }
    }

    void finish() {
        if (registered_) hub_.Unregister(shared_from_this());
        registered_ = false;
        drop();
    }

    void drop() {
        stop_sending();
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    static constexpr std::size_t kKeepBuffer = 1024 * 1024;
    static constexpr std::size_t kFirstPart = 64;
    static constexpr std::size_t kLaterPart = 1024 * 1024;

    websocket::stream<tcp::socket> ws_;
    WsHub& hub_;
    const Lookups& lookups_;
    const SocketOptions& opts_;
    std::shared_ptr<void> slot_;
    std::string token_;
    std::string bytes_ahead_;
    beast::flat_buffer in_;
    bool registered_ = false;

    std::mutex out_mu_;            // guards the queue below; the hub may hold its lock
    std::vector<Outgoing> queue_;  // short: a vector beats a deque's empty blocks
    Outgoing in_flight_;
    std::size_t stream_frames_ = 0, stream_bytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

class Endpoint final : public http::UpgradeHandler {
  public:
    Endpoint(WsHub& hub, Lookups lookups, SocketOptions opts)
        : hub_(hub), lookups_(std::move(lookups)), opts_(opts) {}

    void accept(tcp::socket socket, beast::flat_buffer read_ahead,
                bhttp::request<bhttp::string_body> raw, http::Request request,
                std::shared_ptr<void> slot) override {
        auto s =
            std::make_shared<WsSession>(std::move(socket), hub_, lookups_, opts_, std::move(slot));
        s->start(std::move(raw), std::move(read_ahead), read_connect_params(request));
    }

  private:
    WsHub& hub_;
    Lookups lookups_;
    SocketOptions opts_;
};

}  // namespace

std::shared_ptr<http::UpgradeHandler> make_socket_endpoint(WsHub& hub, Lookups lookups,
                                                           SocketOptions options) {
    return std::make_shared<Endpoint>(hub, std::move(lookups), options);
}

}  // namespace tavrin::realtime
