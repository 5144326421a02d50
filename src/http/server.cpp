#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/memory_budget.hpp"
#include "http/metrics.hpp"
#include "http/proxy_header.hpp"
#include "http/target.hpp"
#include "http/upgrade.hpp"

namespace tavrin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
class Session;
}  // namespace

// A connection whose answer comes later from another thread is held here,
// not by the completion: a completion may outlive the server (a portal call
// finishing during shutdown), and must then find nothing to answer rather
// than a connection bound to a destroyed event loop.
struct AwaitingSessions {
    std::mutex mu;
    bool closed = false;
    // Each wait has a ticket of its own: a kept-alive connection may wait
    // again before the completion of its previous wait is destroyed, and
    // that late destruction must not let the new wait go.
    std::uint64_t last_ticket = 0;
    struct Held {
        std::uint64_t ticket;
        std::shared_ptr<Session> session;
    };
    std::unordered_map<const Session*, Held> sessions;

    // The wait's ticket, or 0 when the server is closing.
    std::uint64_t hold(std::shared_ptr<Session> s) {
        std::lock_guard lk(mu);
        if (closed) return 0;
        const Session* key = s.get();
        sessions[key] = {++last_ticket, std::move(s)};
        return last_ticket;
    }
    // Runs `resume` with the held connection, under the lock so that the
    // server cannot close in between; nothing when it is closed or this
    // wait was already answered.
    template <class F>
    void release(const Session* key, std::uint64_t ticket, F&& resume) {
        std::lock_guard lk(mu);
        if (closed) return;
        auto it = sessions.find(key);
        if (it == sessions.end() || it->second.ticket != ticket) return;
        auto s = std::move(it->second.session);
        sessions.erase(it);
        resume(std::move(s));
    }
    // Called once the event loops have stopped; the connections are
    // destroyed by the caller while the loops still exist.
    std::unordered_map<const Session*, Held> close() {
        std::lock_guard lk(mu);
        closed = true;
        return std::move(sessions);
    }
};

struct Server::Impl {
    const App& app;
    ServerOptions opts;
    // One event loop per I/O thread, each connection bound to one of them:
    // a connection's handlers never run concurrently, so it needs no strand,
    // and the loops share no queue.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::size_t next_loop = 0;
    asio::thread_pool workers;
    asio::thread_pool lane_workers;
    // Writes and removals of spooled bodies: a file write can block for many
    // milliseconds (page allocation, the file system's journal), which must
    // not stall the other connections of an I/O thread.
    asio::thread_pool disk;
    tcp::acceptor acceptor;
    asio::steady_timer accept_pause;
    std::shared_ptr<UpgradeHandler> upgrade;
    std::vector<std::thread> io_threads;
    std::filesystem::path spool_dir;
    MemoryBudget body_budget;

    std::atomic<std::size_t> live{0};
    // Connections waiting for a deferred answer (see Session::await).
    std::shared_ptr<AwaitingSessions> awaiting = std::make_shared<AwaitingSessions>();
    std::size_t cap = 0;
    std::chrono::steady_clock::time_point last_accept_log{};
    std::size_t unlogged_accept_failures = 0;

    // Graceful shutdown. The HTTP connections (not the upgraded ones) are
    // listed so the idle ones can be closed at once; the list changes once
    // per connection, never per request.
    std::atomic<bool> draining{false};
    std::mutex sessions_mu;
    Session* sessions = nullptr;
    std::size_t http_open = 0;
    asio::steady_timer shutdown_timer;
    std::chrono::steady_clock::time_point shutdown_deadline{};

    Impl(const App& a, ServerOptions o)
        : app(a),
          opts(std::move(o)),
          loops(make_loops(std::max<std::size_t>(1, opts.io_threads))),
          workers(opts.workers),
          lane_workers(std::max<std::size_t>(1, opts.lane_workers)),
          disk(2),
          acceptor(*loops[0]),
          accept_pause(*loops[0]),
          body_budget(std::max<std::size_t>(1, opts.body_memory)),
          shutdown_timer(*loops[0]) {
        for (auto& l : loops) keep_running.push_back(asio::make_work_guard(*l));
        std::error_code ec;
        spool_dir = opts.spool_dir.empty() ? std::filesystem::temp_directory_path(ec)
                                           : std::filesystem::path(opts.spool_dir);
        if (spool_dir.empty()) spool_dir = "/tmp";
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t n) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    void accept_next();
    void pause_accepting(std::chrono::milliseconds d);
    void note_accept_failure(const beast::error_code& ec);

    // The steps of shutdown(), on the first loop.
    void begin_drain(std::chrono::milliseconds grace);
    void watch_drain(std::chrono::milliseconds grace);
    void send_sockets_away();
    void watch_sockets();
    void stop_loops();
};

namespace {

// A spooled request body, open for writing while it is read; the file goes
// when the request is done with.
struct SpoolFile {
    std::filesystem::path path;
    int fd = -1;
    std::uint64_t size = 0;

    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }

    // Appends all of `data`; errno is kept on failure.
    bool append(const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
            size += static_cast<std::uint64_t>(w);
        }
        return true;
    }
};

std::shared_ptr<SpoolFile> make_spool_file(const std::filesystem::path& dir,
                                           beast::error_code& ec) {
    std::string tmpl = (dir / "tavrin-body-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return nullptr;
    }
    auto f = std::make_shared<SpoolFile>();
    f->path = tmpl;
    f->fd = fd;
    return f;
}

bool safe_header_value(std::string_view v) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// The answer's head; throws for what Beast cannot carry (e.g. a value over
// 64 KiB) or what would split the header (CR, LF, NUL).
template <class Msg>
void fill_head(Msg& msg, const Response& res, unsigned version, bool keep_alive) {
    msg.version(version);
    msg.result(static_cast<unsigned>(res.status));
    if (!safe_header_value(res.content_type))
        throw std::invalid_argument("header value holds a line break or NUL");
    if (!res.content_type.empty()) msg.set(bhttp::field::content_type, res.content_type);
    for (auto& [k, v] : res.headers) {
        if (!safe_header_value(k) || !safe_header_value(v) || k.empty())
            throw std::invalid_argument("header value holds a line break or NUL");
        msg.set(k, v);
    }
    if (res.cors) {
        msg.set(bhttp::field::access_control_allow_origin, "*");
        msg.set(bhttp::field::access_control_expose_headers, "Content-Disposition, Content-Length");
        msg.set(bhttp::field::vary, "Origin");
    }
    msg.keep_alive(keep_alive);
}

// The status line and header block of a text answer. Throws for what must
// not be sent: a line break or NUL in a header, or a value over 64 KiB.
std::string answer_head(const Response& res, unsigned version, bool keep_alive, bool with_length) {
    constexpr std::size_t kMaxValue = 65535;
    auto check = [](std::string_view v) {
        if (!safe_header_value(v) || v.size() > kMaxValue)
            throw std::invalid_argument("header value holds a line break or NUL, or is too long");
    };
    std::string out;
    out.reserve(256 + res.content_type.size());
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (!res.content_type.empty()) {
        check(res.content_type);
        out += "Content-Type: ";
        out += res.content_type;
        out += "\r\n";
    }
    for (auto& [k, v] : res.headers) {
        check(k);
        check(v);
        if (k.empty()) throw std::invalid_argument("empty header name");
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (res.cors) out += cors_header_lines();
    if (with_length) {
        out += "Content-Length: ";
        out += std::to_string(res.body.size());
        out += "\r\n";
    }
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Server::Impl& srv)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), srv_(srv) {
        ++srv_.live;
        beast::error_code ec;
        auto ep = stream_.remote_endpoint(ec);
        if (!ec) {
            peer_ = ep.address().to_string();
            peer_port_ = ep.port();
        }
        trusted_peer_ = srv_.opts.trusted_proxies.contains(peer_);
        std::lock_guard lk(srv_.sessions_mu);
        next_ = srv_.sessions;
        if (next_) next_->prev_ = this;
        srv_.sessions = this;
        ++srv_.http_open;
    }
    ~Session() {
        run_after_send();
        {
            std::lock_guard lk(srv_.sessions_mu);
            if (prev_) {
                prev_->next_ = next_;
            } else {
                srv_.sessions = next_;
            }
            if (next_) next_->prev_ = prev_;
            --srv_.http_open;
        }
        --srv_.live;
    }

    void start() { wait_for_request(); }

    // Shutdown began: a connection between requests closes now; one with a
    // request in progress closes after its answer (see respond).
    void on_shutdown() {
        if (idle_) close();
    }
    auto executor() { return stream_.get_executor(); }
    Session* next_listed() const { return next_; }

  private:
    // Waiting for the first bytes of the next request is bounded by the
    // keep-alive time-out, so idle connections cannot hold the connection
    // cap for ever. The head is timed separately, and only when those bytes
    // do not already hold all of it.
    void wait_for_request() {
        if (srv_.draining.load(std::memory_order_relaxed)) return close();
        if (buffer_.size() > 0) return read_header();
        arm_timer(srv_.opts.keepalive_timeout);
        idle_ = true;
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->idle_ = false;
                                    self->disarm_timer();
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    bool head_is_buffered() const {
        std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        return in.find("\r\n\r\n") != std::string_view::npos;
    }

    void read_header() {
        if (first_bytes_) return read_proxy_header();
        head_parser_.emplace();
        head_parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.header_limit));
        head_parser_->body_limit(srv_.opts.body_limit);
        timed_head_ = !head_is_buffered();
        if (timed_head_) arm_timer(srv_.opts.header_timeout);
        bhttp::async_read_header(
            stream_, buffer_, *head_parser_,
            beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        started_ = std::chrono::steady_clock::now();
        counting_ = true;
        if (timed_head_) disarm_timer();
        if (ec) return fail_read(ec);
        auto& head = head_parser_->get();
        if (req_) {
            req_->reset();
        } else {
            req_ = std::make_shared<Request>();
        }
        Request& req = *req_;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.headers.reserve(8);
        for (auto& f : head) req.headers.emplace_back(f.name_string(), f.value());
        req.remote_address = peer_;
        req.remote_port = peer_port_;
        fill_target(req);
        keep_alive_ = head_parser_->keep_alive();
        version_ = head.version();
        head_only_ = req.method == "HEAD";

        if (auto len = head_parser_->content_length(); len && *len > srv_.opts.body_limit)
            return write_error(413, "Request Entity Too Large");

        // Most requests have no body: the head is the whole request.
        if (head_parser_->is_done()) {
            if (beast::websocket::is_upgrade(head)) {
                raw_ = bhttp::request<bhttp::string_body>(std::move(head.base()));
                req.websocket_upgrade = true;
            }
            head_parser_.reset();
            return dispatch();
        }

        req.body_budget = &srv_.body_budget;
        // A body is read only for a request that will be handled: what the
        // head alone decides (the staff guard) is decided before any body
        // byte is read.
        auto checked = srv_.app.check_head(req, 0, false);
        if (checked.answer) return refuse_unread(std::move(*checked.answer));
        if (checked.resume_at == Router::kHeadPassed) return start_body();
        asio::post(srv_.workers, [self = shared_from_this(), at = checked.resume_at] {
            auto out = self->srv_.app.check_head(*self->req_, at, true);
            asio::dispatch(self->stream_.get_executor(), [self, out = std::move(out)]() mutable {
                if (out.answer) return self->refuse_unread(std::move(*out.answer));
                self->start_body();
            });
        });
    }

    // A connection from a trusted load balancer begins with its PROXY header
    // naming the client, or with the balancer's own request (a health
    // check) and no header. Any other peer sending one is refused: honoured,
    // it would let a client choose the address its throttles count.
    void read_proxy_header() {
        std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        auto h = parse_proxy_header(in);
        if (h.outcome == ProxyParse::not_proxy) {
            first_bytes_ = false;
            return read_header();
        }
        if (!trusted_peer_) {
            // A lone CR LF may still begin a request; the signature cannot.
            if (in.size() < kProxySignature.size()) return read_more_proxy_header();
            first_bytes_ = false;
            started_ = std::chrono::steady_clock::now();
            counting_ = true;
            return write_error(400,
                               "PROXY protocol header from a peer that is not a trusted proxy");
        }
        if (h.outcome == ProxyParse::need_more) return read_more_proxy_header();
        if (h.outcome == ProxyParse::malformed) {
            log::warn("closing a connection from {}: malformed PROXY header ({})", peer_,
                      h.problem);
            return close();
        }
        first_bytes_ = false;
        buffer_.consume(h.size);
        if (!h.client_address.empty()) {
            peer_ = std::move(h.client_address);
            peer_port_ = h.client_port;
        }
        wait_for_request();
    }

    // The rest of the header comes within the head time-out of its first
    // byte, however it is split.
    void read_more_proxy_header() {
        if (proxy_deadline_ == std::chrono::steady_clock::time_point{})
            proxy_deadline_ = std::chrono::steady_clock::now() + srv_.opts.header_timeout;
        arm_timer(proxy_deadline_ - std::chrono::steady_clock::now());
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->disarm_timer();
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_proxy_header();
                                });
    }

    // Answers a request whose announced body was not read; the connection
    // closes after the answer, draining what the client still sends for a
    // bounded time.
    void refuse_unread(Response r) {
        keep_alive_ = false;
        linger_ = true;
        head_parser_.reset();
        respond(std::move(r));
    }

    void start_body() {
        Request& req = *req_;
        auto options = srv_.app.router().options_for(req);
        bool expect_continue =
            beast::iequals(head_parser_->get()[bhttp::field::expect], "100-continue");
        // A body is held in memory only while it fits in the process-wide
        // budget (and is no more than a quarter of it, which leaves room
        // for decoding); otherwise, or when its size is not announced, it
        // goes to a temporary file like an upload and is decoded from there.
        bool spool = options.spool_body;
        if (!spool) {
            auto len = head_parser_->content_length();
            if (len && *len <= srv_.body_budget.capacity() / 4) {
                body_lease_ = srv_.body_budget.lease(static_cast<std::size_t>(*len));
                spool = !body_lease_;
            } else {
                spool = true;
            }
        }
        if (spool) {
            beast::error_code fec;
            spool_ = make_spool_file(srv_.spool_dir, fec);
            if (!spool_) return write_error(500, fec.message());
            spool_parser_.emplace(std::move(*head_parser_));
            spool_parser_->body_limit(srv_.opts.body_limit);
            // Each put parses everything it is given, not one piece.
            spool_parser_->eager(true);
            spool_chunk_ = std::make_unique<char[]>(kSpoolChunk);
            // Large socket reads while the body lasts; given back afterwards.
            buffer_.reserve(kBodyRead);
        } else {
            text_parser_.emplace(std::move(*head_parser_));
            text_parser_->body_limit(srv_.opts.body_limit);
        }
        head_parser_.reset();

        if (expect_continue) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(
                bhttp::status::continue_, version_);
            bhttp::async_write(
                stream_, *cont,
                [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                    if (ec) return self->close();
                    self->read_body();
                });
            return;
        }
        read_body();
    }

    // Each read of the body is timed on its own: a client that stops
    // sending is let go, one that sends slowly but steadily is not.
    void read_body() {
        if (spool_parser_) return read_spooled();
        arm_timer(srv_.opts.body_timeout);
        bhttp::async_read_some(stream_, buffer_, *text_parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   self->disarm_timer();
                                   if (ec) return self->fail_read(ec);
                                   if (self->text_parser_->is_done()) return self->on_body({}, 0);
                                   self->read_body();
                               });
    }

    // A spooled body is read a chunk at a time on the I/O thread and each
    // chunk is written to its file on the disk pool; the next read starts
    // once the write is done, so one upload holds one chunk.
    void read_spooled() {
        auto& body = spool_parser_->get().body();
        body.data = spool_chunk_.get();
        body.size = kSpoolChunk;
        read_spool_some();
    }

    // Parses what is buffered into the chunk, then reads as much as the
    // socket holds (up to a chunk) rather than Beast's 64 KiB at a time:
    // every read is a turn of the I/O thread, and on a busy server a turn
    // waits behind the other connections' work, so a 1 MiB upload waited
    // sixteen times. A client that sends slowly still gets 64 KiB reads.
    void read_spool_some() {
        for (;;) {
            if (spool_parser_->is_done() || spool_parser_->get().body().size == 0)
                return on_spool_chunk();
            if (buffer_.size() == 0) break;
            beast::error_code ec;
            auto used = spool_parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == bhttp::error::need_buffer) return on_spool_chunk();
            // Chunked framing split between reads waits for the rest.
            if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
            if (ec) return fail_read(ec);
        }
        beast::error_code ec;
        std::size_t want = std::clamp<std::size_t>(stream_.available(ec), kBodyRead, kSpoolChunk);
        if (auto left = spool_parser_->content_length_remaining())
            want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, want));
        arm_timer(srv_.opts.body_timeout);
        stream_.async_read_some(buffer_.prepare(want),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->disarm_timer();
                                    self->buffer_.commit(n);
                                    // The body was not complete.
                                    if (ec == asio::error::eof) ec = bhttp::error::partial_message;
                                    if (ec) return self->fail_read(ec);
                                    self->read_spool_some();
                                });
    }

    void on_spool_chunk() {
        std::size_t filled = kSpoolChunk - spool_parser_->get().body().size;
        bool done = spool_parser_->is_done();
        if (filled == 0) return done ? on_body({}, 0) : read_spooled();
        asio::post(srv_.disk, [self = shared_from_this(), filled, done] {
            int err = self->spool_->append(self->spool_chunk_.get(), filled) ? 0 : errno;
            asio::post(self->stream_.get_executor(), [self, err, done] {
                if (err != 0) return self->write_error(500, std::strerror(err));
                if (done) return self->on_body({}, 0);
                self->read_spooled();
            });
        });
    }

    void fail_read(beast::error_code ec) {
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == beast::error::timeout || ec == bhttp::error::partial_message)
            return close();
        if (ec == bhttp::error::body_limit) return write_error(413, "Request Entity Too Large");
        write_error(400, ec.message());
    }

    void on_body(beast::error_code ec, std::size_t) {
        if (ec) return fail_read(ec);
        Request& req = *req_;
        if (spool_parser_) {
            req.body_file = spool_->path;
            req.body_size = spool_->size;
            spool_parser_.reset();
            spool_chunk_.reset();
            buffer_.shrink_to_fit();
        } else {
            raw_ = text_parser_->release();
            text_parser_.reset();
            req.websocket_upgrade = beast::websocket::is_upgrade(raw_);
            req.body = std::move(raw_.body());
            raw_.body().clear();
            req.body_size = req.body.size();
        }
        dispatch();
    }

    void dispatch() {
        Request& req = *req_;
        // Non-blocking steps run here on the I/O thread; the request moves to
        // a worker only when it reaches one that may block.
        auto step = srv_.app.begin(req);
        if (step.answer) return respond(std::move(*step.answer));
        auto& pool = srv_.app.router().options_at(step.resume_at).own_lane ? srv_.lane_workers
                                                                           : srv_.workers;
        asio::post(pool, [self = shared_from_this(), at = step.resume_at] {
            Response res = self->srv_.app.resume(*self->req_, at);
            asio::dispatch(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                self->respond(std::move(res));
            });
        });
    }

    void respond(Response res) {
        if (res.deferred) return await(std::move(res.deferred));
        // Shutting down: this answer is the connection's last.
        if (srv_.draining.load(std::memory_order_relaxed)) keep_alive_ = false;
        if (res.after_send) after_send_.push_back(std::move(res.after_send));
        if (res.upgrade && srv_.upgrade && req_) {
            answer_status_ = 101;
            answer_bytes_ = 0;
            count_request();
            run_after_send();
            // The upgraded connection still counts against the accept cap.
            ++srv_.live;
            std::shared_ptr<void> slot(nullptr, [srv = &srv_](void*) { --srv->live; });
            srv_.upgrade->accept(std::move(stream_), std::move(buffer_), std::move(raw_),
                                 std::move(*req_), std::move(slot));
            return;
        }
        try {
            if (res.file) return write_file(std::move(res));
            write_text(std::move(res));
        } catch (const std::exception& e) {
            // Beast refuses some heads (a value over 64 KiB, say); answer
            // plainly rather than let the fault end the I/O thread.
            Response err = plain(500, e.what());
            add_cors_headers(err);
            write_text(std::move(err));
        }
    }

    // The handler answers later, from another thread; the connection waits
    // without holding a worker.
    void await(std::function<void(Completion)> start) {
        // Dropped without an answer (the outbound work gave up), the
        // connection is let go and closes.
        struct Pending {
            Pending(std::shared_ptr<AwaitingSessions> r, const Session* k)
                : registry(std::move(r)), key(k) {}
            Pending(const Pending&) = delete;
            Pending& operator=(const Pending&) = delete;
            std::shared_ptr<AwaitingSessions> registry;
            const Session* key;
            std::uint64_t ticket = 0;
            ~Pending() {
                std::shared_ptr<Session> dropped;
                registry->release(key, ticket,
                                  [&](std::shared_ptr<Session> s) { dropped = std::move(s); });
            }
        };
        auto pending = std::make_shared<Pending>(srv_.awaiting, this);
        pending->ticket = pending->registry->hold(shared_from_this());
        if (pending->ticket == 0) return;  // shutting down
        Completion done = [pending](Response late) {
            pending->registry->release(
                pending->key, pending->ticket, [&late](std::shared_ptr<Session> self) {
                    // Posted, not dispatched: the registry's lock is held here.
                    auto ex = self->stream_.get_executor();
                    asio::post(ex, [self = std::move(self), late = std::move(late)]() mutable {
                        self->respond(std::move(late));
                    });
                });
        };
        try {
            start(done);
        } catch (const std::exception& e) {
            Response err = plain(500, e.what());
            add_cors_headers(err);
            done(std::move(err));
        } catch (...) {
            Response err = plain(500, "unexpected fault");
            add_cors_headers(err);
            done(std::move(err));
        }
    }

    // Text answers are written as one buffer, head and body together,
    // without building a Beast message.
    void write_text(Response res) {
        bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
        std::string head = answer_head(res, version_, keep_alive_, !bodiless);
        out_head_ = std::move(head);
        out_body_ = head_only_ || bodiless ? std::string() : std::move(res.body);
        answer_status_ = res.status;
        answer_bytes_ = out_body_.size();
        std::array<asio::const_buffer, 2> bufs{asio::buffer(out_head_), asio::buffer(out_body_)};
        asio::async_write(stream_, bufs,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->out_body_.clear();
                              self->after_write(ec, !self->keep_alive_);
                          });
    }

    void write_file(Response res) {
        auto msg = std::make_shared<bhttp::response<bhttp::file_body>>();
        beast::error_code ec;
        msg->body().open(res.file->c_str(), beast::file_mode::scan, ec);
        if (ec) {
            Response err = plain(500, ec.message());
            add_cors_headers(err);
            return write_text(std::move(err));
        }
        fill_head(*msg, res, version_, keep_alive_);
        msg->prepare_payload();
        answer_status_ = res.status;
        answer_bytes_ = head_only_ ? 0 : msg->body().size();
        if (head_only_) {
            auto hmsg = std::make_shared<bhttp::response<bhttp::empty_body>>();
            hmsg->base() = msg->base();
            return write(hmsg, !keep_alive_);
        }
        write(msg, !keep_alive_);
    }

    template <class Msg>
    void write(std::shared_ptr<Msg> msg, bool close_after) {
        bhttp::async_write(
            stream_, *msg,
            [self = shared_from_this(), msg, close_after](beast::error_code ec, std::size_t) {
                self->after_write(ec, close_after);
            });
    }

    void after_write(beast::error_code ec, bool close_after) {
        request_done();
        if (ec) return close();
        if (linger_) return linger_close();
        if (close_after) return close();
        wait_for_request();
    }

    // Counts the request in its route's figures and writes its access-log
    // line; once per request.
    void count_request() {
        if (!counting_) return;
        counting_ = false;
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started_);
        RouteFigures* f = req_ ? req_->figures : nullptr;
        if (!f) f = &srv_.app.router().unmatched();
        std::string_view method = req_ ? std::string_view(req_->method) : std::string_view();
        f->record(method, answer_status_, took);
        if (srv_.opts.access_log)
            log::info("access {} {} {} {} {} {}us", peer_.empty() ? "-" : peer_,
                      method.empty() ? "-" : method, f->label(), answer_status_, answer_bytes_,
                      took.count());
    }

    void request_done() {
        count_request();
        // The hooks remove temporary files, which can block as long as
        // writing them did: they run on the disk pool, as does the spool's
        // removal.
        if (!after_send_.empty()) {
            asio::post(srv_.disk, [hooks = std::move(after_send_)]() mutable { run(hooks); });
            after_send_.clear();
        }
        // The request object is reused by the next request on this
        // connection; a large body is let go now rather than then.
        if (req_) req_->reset();
        body_lease_.release();
        if (spool_) {
            asio::post(srv_.disk, [f = std::move(spool_)] {});
            spool_.reset();
        }
    }

    void run_after_send() {
        auto hooks = std::move(after_send_);
        after_send_.clear();
        run(hooks);
    }

    static void run(std::vector<std::function<void()>>& hooks) {
        for (auto& h : hooks) {
            try {
                h();
            } catch (const std::exception& e) {
                log::error("after-send hook failed: {}", e.what());
            } catch (...) {
                log::error("after-send hook failed");
            }
        }
    }

    // An answer for a request that could not be read; the connection closes
    // afterwards because the rest of the stream cannot be trusted.
    void write_error(int status, std::string_view text) {
        Response r = plain(status, text);
        add_cors_headers(r);
        version_ = 11;
        head_only_ = false;
        text_parser_.reset();
        spool_parser_.reset();
        spool_chunk_.reset();
        refuse_unread(std::move(r));
    }

    // Closing while the client still sends would reset the connection and
    // lose the answer; stop sending, then read and drop what keeps coming
    // for a bounded time.
    void linger_close() {
        beast::error_code ec;
        stream_.shutdown(tcp::socket::shutdown_send, ec);
        linger_until_ = std::chrono::steady_clock::now() + srv_.opts.linger;
        drain_buf_ = std::make_unique<char[]>(kDrainSize);
        drain();
    }

    void drain() {
        auto left = linger_until_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return close();
        arm_timer(std::min<std::chrono::steady_clock::duration>(left, srv_.opts.linger_quiet));
        stream_.async_read_some(asio::buffer(drain_buf_.get(), kDrainSize),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->disarm_timer();
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ec;
        stream_.shutdown(tcp::socket::shutdown_send, ec);
        stream_.close(ec);
    }

    // Closes the connection unless disarmed first; the pending read then
    // ends with an error and the session with it. A wait that already
    // fired but whose handler has not run yet is told apart by its number,
    // so it cannot close a connection that has moved on.
    template <class Duration>
    void arm_timer(Duration d) {
        unsigned armed = ++timer_arms_;
        timer_.expires_after(d);
        timer_.async_wait([self = shared_from_this(), armed](beast::error_code ec) {
            if (ec == asio::error::operation_aborted || armed != self->timer_arms_) return;
            self->close();
        });
    }

    void disarm_timer() {
        ++timer_arms_;
        timer_.cancel();
    }

    static constexpr std::size_t kDrainSize = 16 * 1024;
    static constexpr std::size_t kFirstRead = 4096;
    // Beast reads at most 64 KiB from the socket at a time.
    static constexpr std::size_t kBodyRead = 64 * 1024;
    static constexpr std::size_t kSpoolChunk = 256 * 1024;

    // A plain socket: the only deadlines (an incomplete head, draining) are
    // kept by one timer, so the common path carries no timer bookkeeping.
    tcp::socket stream_;
    asio::steady_timer timer_;
    Server::Impl& srv_;
    // The client: the peer, or the one its trusted PROXY header named.
    std::string peer_;
    std::uint16_t peer_port_ = 0;
    bool trusted_peer_ = false;
    // The connection's first bytes are yet to be told apart from a PROXY
    // header.
    bool first_bytes_ = true;
    std::chrono::steady_clock::time_point proxy_deadline_{};
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> head_parser_;
    std::optional<bhttp::request_parser<bhttp::string_body>> text_parser_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> spool_parser_;
    std::unique_ptr<char[]> spool_chunk_;
    bhttp::request<bhttp::string_body> raw_;
    std::shared_ptr<Request> req_;
    std::shared_ptr<SpoolFile> spool_;
    // The share of the body budget that an in-memory body holds.
    MemoryBudget::Lease body_lease_;
    unsigned timer_arms_ = 0;
    // The request being answered, for its figures and access-log line.
    std::chrono::steady_clock::time_point started_{};
    int answer_status_ = 0;
    std::uint64_t answer_bytes_ = 0;
    bool counting_ = false;
    // Waiting for the first byte of a request (closed at once on shutdown).
    bool idle_ = false;
    // Links of the server's connection list, under its mutex.
    Session* prev_ = nullptr;
    Session* next_ = nullptr;
    std::vector<std::function<void()>> after_send_;
    std::string out_head_, out_body_;
    bool keep_alive_ = true;
    bool head_only_ = false;
    bool linger_ = false;
    bool timed_head_ = false;
    unsigned version_ = 11;
    std::chrono::steady_clock::time_point linger_until_;
    std::unique_ptr<char[]> drain_buf_;
};

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

void Server::Impl::pause_accepting(std::chrono::milliseconds d) {
    accept_pause.expires_after(d);
    accept_pause.async_wait([this](beast::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        accept_next();
    });
}

void Server::Impl::note_accept_failure(const beast::error_code& ec) {
    // Once per interval, however often it fails meanwhile.
    constexpr auto kInterval = 10s;
    auto now = std::chrono::steady_clock::now();
    ++unlogged_accept_failures;
    if (now - last_accept_log < kInterval) return;
    log::warn("accept failed: {} ({} times since the last report); pausing", ec.message(),
              unlogged_accept_failures);
    last_accept_log = now;
    unlogged_accept_failures = 0;
}

void Server::Impl::accept_next() {
    // At the cap the kernel's backlog holds newcomers until a connection ends.
    if (live.load() >= cap) return pause_accepting(50ms);
    auto& loop = *loops[next_loop++ % loops.size()];
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket s) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            if (out_of_descriptors(ec)) {
                note_accept_failure(ec);
                return pause_accepting(100ms);
            }
            log::warn("accept failed: {}", ec.message());
        } else {
            s.set_option(tcp::no_delay(true), ec);
            std::make_shared<Session>(std::move(s), *this)->start();
        }
        accept_next();
    });
}

Server::Server(const App& app, ServerOptions opts)
    : impl_(std::make_unique<Impl>(app, std::move(opts))) {}

Server::~Server() {
    stop();
    for (auto& t : impl_->io_threads)
        if (t.joinable()) t.join();
    impl_->workers.join();
    impl_->lane_workers.join();
    impl_->disk.join();
    if (impl_->upgrade) impl_->upgrade->stop();
    // Connections still waiting for a deferred answer go now, while their
    // event loops exist; a completion that fires later finds nothing.
    impl_->awaiting->close().clear();
}

void Server::set_upgrade_handler(std::shared_ptr<UpgradeHandler> h) {
    impl_->upgrade = std::move(h);
}

std::size_t Server::connections() const {
    return impl_->live.load();
}

Status Server::listen() {
    // Each connection holds a descriptor; lift the soft limit towards the
    // number of connections the server is meant to hold, and keep some back
    // for the database, files and outbound calls.
    auto& o = impl_->opts;
    std::size_t limit = o.max_connections + o.descriptor_reserve;
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        if (lim.rlim_cur < limit) {
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, limit);
            setrlimit(RLIMIT_NOFILE, &lim);
            getrlimit(RLIMIT_NOFILE, &lim);
        }
        limit = static_cast<std::size_t>(lim.rlim_cur);
    }
    std::size_t reserve = std::min(o.descriptor_reserve, limit / 2);
    impl_->cap = std::min(o.max_connections, limit - reserve);
    // An agent holds two connections (its socket and a keep-alive one for its
    // polls): a limit too low for the school shows here, not as refused
    // connections in the middle of a morning.
    log::info(
        "descriptor limit {} allows {} connections, about {} agents (socket + keep-alive each)",
        limit, impl_->cap, impl_->cap / 2);

    beast::error_code ec;
    unsigned long port = 0;
    try {
        port = std::stoul(o.port);
    } catch (...) {
        return make_error("listen tcp4: address " + o.port + ": invalid port");
    }
    if (port > 65535) return make_error("listen tcp4: address " + o.port + ": invalid port");
    tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    auto where = "listen tcp4 :" + o.port + ": ";
    a.open(ep.protocol(), ec);
    if (ec) return make_error(where + ec.message());
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return make_error(where + "bind: " + ec.message());
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error(where + ec.message());
    return {};
}

unsigned short Server::bound_port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::run() {
    impl_->accept_next();
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        impl_->io_threads.emplace_back([this, i] { impl_->loops[i]->run(); });
    impl_->loops[0]->run();
}

void Server::stop() {
    for (auto& l : impl_->loops) l->stop();
}

void Server::shutdown(std::chrono::milliseconds grace) {
    auto* im = impl_.get();
    if (im->draining.exchange(true)) return;
    asio::post(*im->loops[0], [im, grace] { im->begin_drain(grace); });
}

void Server::Impl::begin_drain(std::chrono::milliseconds grace) {
    beast::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    // Collected under the lock, told outside it: the last owner of a
    // connection may be here, and its destructor takes the lock.
    std::vector<std::shared_ptr<Session>> listed;
    std::size_t open = 0;
    {
        std::lock_guard lk(sessions_mu);
        for (Session* s = sessions; s; s = s->next_listed()) {
            // A connection whose last owner is letting go is ending anyway.
            if (auto self = s->weak_from_this().lock()) listed.push_back(std::move(self));
        }
        open = http_open;
    }
    for (auto& self : listed) asio::post(self->executor(), [self] { self->on_shutdown(); });
    listed.clear();
    log::info("shutdown: stopped accepting; closing idle connections ({} open)", open);
    shutdown_deadline = std::chrono::steady_clock::now() + grace;
    watch_drain(grace);
}

void Server::Impl::watch_drain(std::chrono::milliseconds grace) {
    std::size_t open = 0;
    {
        std::lock_guard lk(sessions_mu);
        open = http_open;
    }
    if (open == 0) {
        log::info("shutdown: every request in flight was answered");
        return send_sockets_away();
    }
    if (std::chrono::steady_clock::now() >= shutdown_deadline) {
        log::warn("shutdown: {} connections still busy after {} s; closing them", open,
                  std::chrono::duration_cast<std::chrono::seconds>(grace).count());
        return send_sockets_away();
    }
    shutdown_timer.expires_after(20ms);
    shutdown_timer.async_wait([this, grace](beast::error_code e) {
        if (!e) watch_drain(grace);
    });
}

void Server::Impl::send_sockets_away() {
    std::size_t asked = upgrade ? upgrade->go_away() : 0;
    log::info("shutdown: closing {} sockets with 1001 (going away)", asked);
    // Peers get a few seconds to answer the close; the loops stop then.
    shutdown_deadline = std::chrono::steady_clock::now() + 5s;
    watch_sockets();
}

void Server::Impl::watch_sockets() {
    if (live.load() == 0 || std::chrono::steady_clock::now() >= shutdown_deadline) {
        if (auto left = live.load(); left > 0)
            log::warn("shutdown: {} connections did not close in time", left);
        return stop_loops();
    }
    shutdown_timer.expires_after(20ms);
    shutdown_timer.async_wait([this](beast::error_code e) {
        if (!e) watch_sockets();
    });
}

void Server::Impl::stop_loops() {
    log::info("shutdown: connections closed; stopping the event loops");
    for (auto& l : loops) l->stop();
}

}  // namespace tavrin::http
