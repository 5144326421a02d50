/*
 * Sends raw bytes over one TCP connection and cuts what comes back into HTTP answers. Received
 * bytes gather in pending_, which read_answer and closed_within both fill, so data that arrives
 * while waiting for a close is kept for a later read_answer. A descriptor of -1 means no
 * connection, which is also what a failed bind or connect leaves.
 */
#include "support/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <utility>

namespace tavrin::test {

RawConnection::RawConnection(int port, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        // The port stays zero, so the kernel picks one and just the source address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close();
            return;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() {
    close();
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 lets the destructor run after an explicit close without closing a reused
    // descriptor.
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// The length of one complete answer at the start of `s`, or 0.
std::size_t complete_answer(const std::string& s) {
    auto end = s.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t len = 0;
    for (std::size_t at = 0; at < end;) {
        auto eol = s.find("\r\n", at);
        std::string line = s.substr(at, eol - at);
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) len = std::stoul(line.substr(15));
        at = eol + 2;
    }
    // With the blank line found at 40 and Content-Length 5, the answer is 49 bytes; if 60 are
    // buffered, the other 11 stay for the next call. Without the header, the answer ends at the
    // blank line.
    return s.size() >= end + 4 + len ? end + 4 + len : 0;
}

}  // namespace

std::string RawConnection::read_answer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        if (auto n = complete_answer(pending_)) {
            std::string out = pending_.substr(0, n);
            pending_.erase(0, n);
            return out;
        }
        // Recomputed on each round, so bytes that trickle in cannot stretch the time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    // A partial answer is handed over too, and pending_ is left empty.
    return std::exchange(pending_, {});
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace tavrin::test
