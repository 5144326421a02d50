// HTTP/1.1 server: a few I/O threads parse and write, a worker pool runs the
// (blocking) handlers, so one slow request never stalls the others.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "http/app.hpp"

namespace tavrin::http {

class UpgradeHandler;  // http/upgrade.hpp; only the socket module sees Beast

struct ServerOptions {
    std::string port = "8080";
    std::size_t io_threads = 2;
    std::size_t workers = 32;
    std::size_t body_limit = 104857600;  // 100 MiB
    std::size_t header_limit = 4096;
    std::size_t max_connections = 262144;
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
    // Serves until stop(); blocks the calling thread.
    void run();
    void stop();
    unsigned short bound_port() const;

    struct Impl;  // the transport's state, private to server.cpp

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
