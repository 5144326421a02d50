// Hand-over of an upgraded connection to the socket module. Includes Beast:
// only the http and realtime modules include this header.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"

namespace tavrin::http {

class UpgradeHandler {
  public:
    virtual ~UpgradeHandler() = default;
    // Takes over the connection after the route allowed the upgrade.
    virtual void accept(boost::asio::ip::tcp::socket socket,
                        boost::beast::http::request<boost::beast::http::string_body> raw,
                        Request request) = 0;
};

}  // namespace tavrin::http
