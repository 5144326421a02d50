// A plain blocking TCP connection to a loopback port, for tests that need
// to send a request in pieces or watch what the server does with the socket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::test {

class RawConnection {
  public:
    // From `source` (a loopback IPv4 address such as "127.0.0.5") when
    // given, so a test can be several clients.
    explicit RawConnection(int port, const char* source = nullptr);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False when the peer refused or reset part of it.
    bool send(std::string_view bytes);
    // Reads until one whole HTTP answer (head and Content-Length body) is
    // in, the peer closes, or the time-out passes; "" when nothing came.
    std::string read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closed (orderly or by reset) within the time-out.
    bool closed_within(std::chrono::milliseconds timeout);
    void close();

  private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace tavrin::test
