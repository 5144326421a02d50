// HTTP/1.1 server: a few I/O threads parse and write, a worker pool runs the
// (blocking) handlers, so one slow request never stalls the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/trusted_proxies.hpp"
#include "http/app.hpp"

namespace tavrin::http {

class UpgradeHandler;  // http/upgrade.hpp; only the socket module sees Beast

struct ServerOptions {
    std::string port = "8080";
    std::size_t io_threads = 2;
    std::size_t workers = 32;
    // Workers of the routes registered with RouteOptions::own_lane.
    std::size_t lane_workers = 16;
    std::size_t body_limit = 104857600;  // 100 MiB
    std::size_t header_limit = 4096;
    std::size_t max_connections = 262144;
    // Descriptors kept back from connections for the database pools, files
    // and outbound calls; accepting pauses at the limit minus this.
    std::size_t descriptor_reserve = 256;
    // A request head still incomplete this long after its first byte closes
    // the connection.
    std::chrono::milliseconds header_timeout{60'000};
    // A body that makes no progress for this long closes the connection.
    std::chrono::milliseconds body_timeout{60'000};
    // A connection that starts no request for this long (a fresh one, or
    // one kept alive after an answer) is closed.
    std::chrono::milliseconds keepalive_timeout{75'000};
    // Request bodies held in memory, and decoding them, across all
    // connections; a body that does not fit goes to a temporary file.
    std::size_t body_memory = std::size_t{256} << 20;
    // After refusing a request whose body is still coming (413, 400), the
    // rest is read and dropped for up to this long, so the client sees the
    // answer instead of a reset.
    std::chrono::milliseconds linger{30'000};
    std::chrono::milliseconds linger_quiet{5'000};
    // Where spooled request bodies go; the system's temporary directory when empty.
    std::string spool_dir;
    // One log line per request: client, method, route pattern, status,
    // bytes and microseconds; never the target's query, headers or bodies.
    bool access_log = false;
    // Peers whose connections may begin with a PROXY protocol (version 2)
    // header naming the client; the header is refused from any other peer.
    TrustedProxies trusted_proxies;
};

class Server {
  public:
    Server(const App& app, ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void set_upgrade_handler(std::shared_ptr<UpgradeHandler> h);

    // Binds and listens on all IPv4 interfaces; the error's text on failure.
    Status listen();
    // Serves until stop() or the end of shutdown(); blocks the calling thread.
    void run();
    void stop();
    // Stops serving gracefully: accepting ends and idle connections close at
    // once; requests in flight get up to `grace` to be answered (each
    // connection closes after its answer); then upgraded sockets are asked
    // to go away, and the loops stop, so run() returns. Each step is logged.
    // Returns at once; callable from any thread, once.
    void shutdown(std::chrono::milliseconds grace);
    unsigned short bound_port() const;
    // Open connections, upgraded sockets included (for tests and monitoring).
    std::size_t connections() const;

    struct Impl;  // the transport's state, private to server.cpp

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
