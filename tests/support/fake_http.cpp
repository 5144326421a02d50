/*
 * Runs a small HTTP server inside the test process. One acceptor thread polls the loopback
 * listener and starts a thread per connection, which parses requests, records each one, picks a
 * route and writes the reply. The mutex guards the routes, the recorded requests, the open
 * descriptors and the worker list. Routes are copied out and run without the lock, so a slow
 * handler doesn't hold up other connections. Destruction ends the acceptor first, then the
 * workers.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tavrin::test {

namespace {

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// False means a closed peer, a socket error or the receive timeout set in handle(); callers end
// the connection in each case.
bool read_more(int fd, std::string& buf) {
    char tmp[8192];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}

}  // namespace

// Names compare without case and the first match wins. An absent header and an empty one both give
// "".
std::string RecordedRequest::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

FakeHttp::FakeHttp() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one and getsockname() reads it back; test
    // processes running side by side don't collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fake http: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set.
    acceptor_ = std::thread([this] { serve(); });
}

FakeHttp::~FakeHttp() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        // The threads are joined outside this lock, because each worker takes mu_ before it ends
        // and joining under it would deadlock.
        std::lock_guard lk(mu_);
        workers.swap(workers_);
        // Shutdown wakes a worker blocked in recv() but leaves the close to that worker.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers)
        if (t.joinable()) t.join();
}

void FakeHttp::on(const std::string& method, const std::string& path, Route route) {
    std::lock_guard lk(mu_);
    routes_[{method, path}] = std::move(route);
}

void FakeHttp::on(const std::string& method, const std::string& path, Reply fixed) {
    // The reply is captured by value and copied for each request, so one registration answers any
    // number of them.
    on(method, path, [fixed](const RecordedRequest&) { return fixed; });
}

void FakeHttp::record_bodies(bool on) {
    std::lock_guard lk(mu_);
    record_bodies_ = on;
}

void FakeHttp::fallback(Route route) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(route);
}

std::vector<RecordedRequest> FakeHttp::requests() const {
    std::lock_guard lk(mu_);
    return recorded_;
}

void FakeHttp::clear() {
    std::lock_guard lk(mu_);
    recorded_.clear();
}

void FakeHttp::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit bounds how long the loop goes without looking at stopping_.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        // Listed before the thread starts, so the erase at its end finds the descriptor.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            handle(fd);
            // Taken only after handle() returns, since handle() locks mu_ itself. Erase and close
            // share the lock, so the destructor can't shut down a number already closed and
            // reused.
            std::lock_guard lk(mu_);
            std::erase(open_fds_, fd);
            close(fd);
        });
    }
}

// Serves one connection, one request per pass of the loop. Bytes read past a request stay in buf
// and begin the next one.
void FakeHttp::handle(int fd) {
    // A peer silent for five seconds loses its connection.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    while (!stopping_) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(fd, buf)) return;
        RecordedRequest req;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" gives method
        // "GET", target "/a?b=1" and path "/a".
        auto sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(v.begin());
                req.headers.emplace_back(line.substr(0, colon), v);
            }
            pos = e + 2;
        }
        // Without Content-Length the body counts as empty.
        size_t length = 0;
        if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
        while (buf.size() < length)
            if (!read_more(fd, buf)) return;
        req.body = buf.substr(0, length);
        buf.erase(0, length);

        Route route;
        {
            // Recording comes before the route runs, so a client that has its reply also finds the
            // request in requests().
            std::lock_guard lk(mu_);
            recorded_.push_back({req.method, req.target, req.path, req.headers,
                                 record_bodies_ ? req.body : std::string()});
            auto it = routes_.find({req.method, req.path});
            if (it != routes_.end())
                route = it->second;
            else
                route = fallback_;
        }
        Reply not_found;
        not_found.status = 404;
        not_found.body = R"({"message":"Not Found"})";
        // An empty function means neither a route nor a fallback was set. The route sees the full
        // body even when recording drops it.
        Reply reply = route ? route(req) : not_found;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                          "\r\nContent-Type: " + reply.content_type +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + reply.body;
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test process.
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        if (strcasecmp(req.header("Connection").c_str(), "close") == 0) break;
    }
}

}  // namespace tavrin::test
