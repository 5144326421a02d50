#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    bool open = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
    close();
}

std::optional<std::string> WsClient::connect(
    int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(impl_->ws).connect(ep, ec);
    if (ec) return ec.message();
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (auto& [k, v] : headers) req.set(k, v);
    }));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return ec.message();
    impl_->open = true;
    return std::nullopt;
}

bool WsClient::send_text(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    return !ec;
}

bool WsClient::send_binary(const std::string& bytes) {
    beast::error_code ec;
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes), ec);
    return !ec;
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout, bool* binary) {
    if (!impl_->open) return std::nullopt;
    std::optional<std::string> out;
    bool done = false;
    impl_->buffer.clear();
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        if (ec) {
            impl_->open = false;
            return;
        }
        out = beast::buffers_to_string(impl_->buffer.data());
        if (binary) *binary = impl_->ws.got_binary();
    });
    impl_->ioc.restart();
    impl_->ioc.run_for(timeout);
    if (!done) {
        // Give up on this connection: a pending read cannot be resumed.
        beast::get_lowest_layer(impl_->ws).cancel();
        impl_->ioc.restart();
        impl_->ioc.run_for(std::chrono::milliseconds(200));
        impl_->open = false;
    }
    return out;
}

void WsClient::close() {
    if (!impl_->open) return;
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(2));
    impl_->ws.close(websocket::close_code::normal, ec);
    impl_->open = false;
}

}  // namespace tavrin::test
