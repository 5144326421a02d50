// The client side of the relay in raw frames, for the load clients: a Beast
// client copies and masks every frame it sends and copies and checks (UTF-8)
// every frame it reads, which under relay load costs the client more than the
// server's whole relay. Sent frames are built once with a zero mask (so only
// a time stamp inside needs rewriting); read frames are skipped over, keeping
// the first bytes of each payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::bench {

// A client's frame (text unless told), masked with a zero key (so the
// payload reads as is).
inline std::string client_frame(std::string_view payload, unsigned char opcode = 0x1) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
    }
    f.append(4, '\0');
    f.append(payload);
    return f;
}

// The upgrade request of a client that checks nothing of the answer but its
// status line.
inline std::string upgrade_request(std::string_view target) {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// The answer to a server's ping: the server closes a connection that stays
// silent, as an agent's never does.
inline std::string pong_frame(std::string_view ping_payload) {
    return client_frame(ping_payload, 0xA);
}

// Splits the server's byte stream into frames; for each data frame calls
// on_message with the payload's first bytes (up to 256), for each ping
// on_ping with its payload.
struct FrameReader {
    std::function<void(std::string_view)> on_message;
    std::function<void(std::string_view)> on_ping;

    void feed(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n;) {
            if (!in_payload_) {
                head_ += p[i++];
                if (head_.size() < 2) continue;
                auto b1 = static_cast<unsigned char>(head_[1]);
                std::size_t len7 = b1 & 0x7f;
                std::size_t need = 2 +
                                   (len7 == 126   ? 2
                                    : len7 == 127 ? 8
                                                  : 0) +
                                   (b1 & 0x80 ? 4 : 0);
                if (head_.size() < need) continue;
                std::uint64_t len = len7;
                if (len7 >= 126) {
                    len = 0;
                    for (std::size_t k = 2; k < 2 + (len7 == 126 ? 2 : 8); ++k)
                        len = (len << 8) | static_cast<unsigned char>(head_[k]);
                }
                opcode_ = static_cast<unsigned char>(head_[0]) & 0x0f;
                head_.clear();
                start_.clear();
                left_ = len;
                in_payload_ = true;
            } else {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
                if (start_.size() < 256) start_.append(p + i, std::min(take, 256 - start_.size()));
                i += take;
                left_ -= take;
            }
            if (in_payload_ && left_ == 0) {
                in_payload_ = false;
                if (opcode_ < 8 && on_message) on_message(start_);
                if (opcode_ == 0x9 && on_ping) on_ping(start_);
            }
        }
    }

  private:
    std::string head_;
    std::uint64_t left_ = 0;
    bool in_payload_ = false;
    unsigned char opcode_ = 0;
    std::string start_;
};

}  // namespace tavrin::bench
