#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "http/upgrade.hpp"

namespace tavrin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex(s[i + 1]);
            int l = hex(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string form_decode(std::string_view s) {
    std::string plus_as_blank(s);
    std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
    return percent_decode(plus_as_blank);
}

void fill_target(Request& r) {
    std::string_view t = r.target;
    auto q = t.find('?');
    r.path = percent_decode(t.substr(0, q));
    if (r.path.empty() || r.path[0] != '/') r.path.insert(r.path.begin(), '/');
    if (q == std::string_view::npos) return;
    // application/x-www-form-urlencoded: pairs split on '&', '+' is a blank.
    std::string_view rest = t.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        r.query.emplace_back(form_decode(pair.substr(0, eq)), form_decode(value));
    }
}

}  // namespace

struct Server::Impl {
    const App& app;
    ServerOptions opts;
    asio::io_context ioc;
    asio::thread_pool workers;
    tcp::acceptor acceptor;
    std::shared_ptr<UpgradeHandler> upgrade;
    std::vector<std::thread> io_threads;

    Impl(const App& a, ServerOptions o)
        : app(a),
          opts(std::move(o)),
          ioc(static_cast<int>(opts.io_threads)),
          workers(opts.workers),
          acceptor(ioc) {}

    void accept_next();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Server::Impl& srv) : stream_(std::move(socket)), srv_(srv) {}

    void start() { read_header(); }

  private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.header_limit));
        parser_->body_limit(srv_.opts.body_limit);
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec) return fail_read(ec);
        auto& req = parser_->get();
        if (auto len = parser_->content_length(); len && *len > srv_.opts.body_limit) {
            return write_error(413, "Request Entity Too Large");
        }
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(
                bhttp::status::continue_, req.version());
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

    void read_body() {
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::on_body, shared_from_this()));
    }

    void fail_read(beast::error_code ec) {
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return close();
        if (ec == bhttp::error::body_limit) return write_error(413, "Request Entity Too Large");
        if (ec == bhttp::error::partial_message) return close();
        write_error(400, ec.message());
    }

    void on_body(beast::error_code ec, std::size_t) {
        if (ec) return fail_read(ec);
        raw_ = parser_->release();
        auto req = std::make_shared<Request>();
        req->method = std::string(raw_.method_string());
        req->target = std::string(raw_.target());
        for (auto& f : raw_) req->headers.emplace_back(f.name_string(), f.value());
        req->websocket_upgrade = beast::websocket::is_upgrade(raw_);
        req->body = std::move(raw_.body());
        raw_.body().clear();
        beast::error_code rec;
        auto ep = stream_.socket().remote_endpoint(rec);
        if (!rec) req->remote_address = ep.address().to_string();
        fill_target(*req);
        keep_alive_ = raw_.keep_alive();
        version_ = raw_.version();
        head_ = req->method == "HEAD";

        // Handlers block (database, files, outbound calls): run them off the
        // I/O threads and come back to this connection's strand to write.
        asio::post(srv_.workers, [self = shared_from_this(), req] {
            Response res = self->srv_.app.handle(*req);
            asio::dispatch(self->stream_.get_executor(),
                           [self, req, res = std::move(res)]() mutable {
                               self->respond(std::move(*req), std::move(res));
                           });
        });
    }

    void respond(Request req, Response res) {
        if (res.upgrade && srv_.upgrade) {
            srv_.upgrade->accept(stream_.release_socket(), std::move(raw_), std::move(req));
            return;
        }
        if (res.file) return write_file(std::move(res));
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
        msg->version(version_);
        msg->result(static_cast<unsigned>(res.status));
        if (!res.content_type.empty()) msg->set(bhttp::field::content_type, res.content_type);
        for (auto& [k, v] : res.headers) msg->set(k, v);
        msg->keep_alive(keep_alive_);
        auto size = res.body.size();
        if (!head_) msg->body() = std::move(res.body);
        msg->prepare_payload();
        if (head_) msg->content_length(size);
        write(msg, !keep_alive_);
    }

    void write_file(Response res) {
        auto msg = std::make_shared<bhttp::response<bhttp::file_body>>();
        beast::error_code ec;
        msg->body().open(res.file->c_str(), beast::file_mode::scan, ec);
        if (ec) {
            Response err = plain(500, ec.message());
            add_cors_headers(err);
            res = std::move(err);
            res.file.reset();
            return respond(Request{}, std::move(res));
        }
        msg->version(version_);
        msg->result(static_cast<unsigned>(res.status));
        if (!res.content_type.empty()) msg->set(bhttp::field::content_type, res.content_type);
        for (auto& [k, v] : res.headers) msg->set(k, v);
        msg->keep_alive(keep_alive_);
        msg->prepare_payload();
        if (head_) {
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
                if (ec || close_after) return self->close();
                self->read_header();
            });
    }

    // An answer for a request that could not be read; the connection closes
    // because the rest of the stream cannot be trusted.
    void write_error(int status, std::string_view text) {
        Response r = plain(status, text);
        add_cors_headers(r);
        keep_alive_ = false;
        version_ = 11;
        head_ = false;
        respond(Request{}, std::move(r));
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    Server::Impl& srv_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::request<bhttp::string_body> raw_;
    bool keep_alive_ = true;
    bool head_ = false;
    unsigned version_ = 11;
};

}  // namespace

void Server::Impl::accept_next() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and similar: keep accepting.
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
}

void Server::set_upgrade_handler(std::shared_ptr<UpgradeHandler> h) {
    impl_->upgrade = std::move(h);
}

Status Server::listen() {
    // Each connection holds a descriptor; lift the soft limit towards the
    // number of connections the server is meant to hold.
    if (rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < impl_->opts.max_connections) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, impl_->opts.max_connections);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    beast::error_code ec;
    unsigned long port = 0;
    try {
        port = std::stoul(impl_->opts.port);
    } catch (...) {
        return make_error("listen tcp4: address " + impl_->opts.port + ": invalid port");
    }
    if (port > 65535)
        return make_error("listen tcp4: address " + impl_->opts.port + ": invalid port");
    tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    auto where = "listen tcp4 :" + impl_->opts.port + ": ";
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
    for (std::size_t i = 1; i < impl_->opts.io_threads; ++i)
        impl_->io_threads.emplace_back([this] { impl_->ioc.run(); });
    impl_->ioc.run();
}

void Server::stop() {
    impl_->ioc.stop();
}

}  // namespace tavrin::http
