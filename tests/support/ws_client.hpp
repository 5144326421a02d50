// A WebSocket client for tests of the socket route.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

class WsClient {
  public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens ws://127.0.0.1:<port><target>; the error's text on failure.
    // `preface` is written before the handshake (a load balancer's header).
    std::optional<std::string> connect(
        int port, const std::string& target,
        std::vector<std::pair<std::string, std::string>> headers = {},
        const std::string& preface = {});
    bool send_text(const std::string& text);
    bool send_binary(const std::string& bytes);
    // The next message, or nothing when none came within the timeout or the
    // connection closed. `binary` tells which kind it was. A timeout leaves
    // the connection usable: a later call still gets what arrives.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                       bool* binary = nullptr);
    // True once the server closed the connection (or it broke) within the
    // timeout; messages arriving meanwhile are kept for receive().
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The code of the server's close frame, once one arrived.
    std::optional<int> close_code() const;
    // Stops reading: what the server sends piles up in the socket buffers,
    // as with a client that hangs.
    void stall();
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test
