// Hand-over of an upgraded connection to the socket module. Includes Beast:
// only the http and realtime modules include this header.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "http/message.hpp"

namespace tavrin::http {

class UpgradeHandler {
  public:
    virtual ~UpgradeHandler() = default;
    // Takes over the connection after the route allowed the upgrade. Runs on
    // the connection's I/O thread; the socket stays bound to that loop.
    // `read_ahead` holds the bytes that arrived after the request head (a
    // client that did not wait for the answer); `slot` counts the
    // connection against the server's cap until it is released.
    virtual void accept(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer read_ahead,
                        boost::beast::http::request<boost::beast::http::string_body> raw,
                        Request request, std::shared_ptr<void> slot) = 0;
    // The server is shutting down: ask every open connection to leave
    // (close code 1001) and say how many were asked. The loops still run.
    virtual std::size_t go_away() { return 0; }
    // Called once the event loops have stopped and before they go: nothing
    // may be posted to them afterwards.
    virtual void stop() {}
};

}  // namespace tavrin::http
