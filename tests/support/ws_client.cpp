/*
 * A WebSocket client with blocking calls on top of a Beast stream. Connecting, the handshake and
 * sending are synchronous, while reading is a chain of asynchronous reads that fill an inbox.
 * There is no background thread: handlers run only while receive(), wait_closed() or close() drive
 * the io_context, so the calls belong on one thread.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace tavrin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A stream allows one pending read at a time, which reading keeps track of. closed is set when a
// read fails, be it through a close frame or a lost connection. Each inbox entry pairs a message
// with whether it was binary.
struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    bool open = false;
    bool reading = false;
    bool closed = false;
    std::deque<std::pair<std::string, bool>> inbox;

    void read() {
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            if (ec) {
                closed = true;
                open = false;
                return;
            }
            inbox.emplace_back(beast::buffers_to_string(buffer.data()), ws.got_binary());
            // async_read appends to the buffer, so without this the next message would have this
            // one in front of it.
            buffer.consume(buffer.size());
            read();
        });
    }

    // Runs the loop until `done()` or the deadline.
    template <class Done>
    void run_until(std::chrono::milliseconds timeout, Done done) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        ioc.restart();
        while (!done()) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // An io_context that runs out of work stays stopped, and run_one_for would then return
            // without running anything.
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_for(left);
        }
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
    close();
}

std::optional<std::string> WsClient::connect(
    int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
    const std::string& preface) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(impl_->ws).connect(ep, ec);
    if (ec) return ec.message();
    if (!preface.empty()) {
        // Goes out as raw bytes on the TCP connection, ahead of the handshake and outside any
        // WebSocket frame.
        asio::write(beast::get_lowest_layer(impl_->ws).socket(), asio::buffer(preface), ec);
        if (ec) return ec.message();
    }
    // The stream keeps the decorator, so the headers are captured by value.
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (auto& [k, v] : headers) req.set(k, v);
    }));
    impl_->ws.read_message_max(64 * 1024 * 1024);
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return ec.message();
    impl_->open = true;
    return std::nullopt;
}

bool WsClient::send_text(const std::string& text) {
    beast::error_code ec;
    // The mode sticks to the stream, so each send sets its own.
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
    auto& im = *impl_;
    // A read left pending by a call that timed out is picked up again here, so its message is not
    // lost.
    if (im.inbox.empty() && im.open && !im.reading) im.read();
    // Without a pending read no handler could fill the inbox, so !reading ends the wait early.
    im.run_until(timeout, [&] { return !im.inbox.empty() || im.closed || !im.reading; });
    if (im.inbox.empty()) return std::nullopt;
    auto [text, bin] = std::move(im.inbox.front());
    im.inbox.pop_front();
    if (binary) *binary = bin;
    return text;
}

// Messages that arrive before the close go to the inbox and can still be fetched with receive().
bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
    auto& im = *impl_;
    if (im.open && !im.reading) im.read();
    im.run_until(timeout, [&] { return im.closed || !im.reading; });
    return im.closed;
}

std::optional<int> WsClient::close_code() const {
    // Beast keeps the reason of a received close frame; code 0 means none.
    auto code = impl_->ws.reason().code;
    if (!impl_->closed || code == websocket::close_code::none) return std::nullopt;
    return static_cast<int>(code);
}

void WsClient::stall() {
    // Shrink the receive buffer so that the server's sends back up soon.
    beast::get_lowest_layer(impl_->ws).socket().set_option(
        asio::socket_base::receive_buffer_size(4096));
}

void WsClient::close() {
    auto& im = *impl_;
    if (!im.open) return;
    // Cleared first, so that a second call, such as the destructor's, returns at once.
    im.open = false;
    bool done = false;
    // Shorter than the 3 s below, so an unanswered close can time out and run its handler while
    // the loop still turns.
    beast::get_lowest_layer(im.ws).expires_after(std::chrono::seconds(2));
    im.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    // Also waits for the pending read, which fails once the connection is closed.
    im.run_until(std::chrono::seconds(3), [&] { return done && !im.reading; });
    beast::error_code ec;
    beast::get_lowest_layer(im.ws).socket().close(ec);
}

}  // namespace tavrin::test
