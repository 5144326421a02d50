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
    std::optional<std::string> connect(
        int port, const std::string& target,
        std::vector<std::pair<std::string, std::string>> headers = {});
    bool send_text(const std::string& text);
    bool send_binary(const std::string& bytes);
    // The next message, or nothing when none came within the timeout or the
    // connection closed. `binary` tells which kind it was.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                       bool* binary = nullptr);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test
