/*
 * Runs a small SMTP server on threads of its own and records what clients send. The constructor
 * opens a loopback port and starts an acceptor thread, which gives each connection a thread in
 * serve(); that thread reads lines, answers them and files finished messages. One mutex guards the
 * records, the connection count and the switches, and a condition variable wakes tests that wait
 * for a count. A pipe that turns readable on destruction ends the threads' waits for input. The
 * two functions at the end pick single values out of a message's HTML.
 */
#include "support/smtp_fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tavrin::test {

namespace {

// Used for setup calls that fail, so a fake that has been constructed has a listening socket and a
// real port.
[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

// Waits for `fd` or for the stop pipe; false once the fake is stopping.
bool wait_readable(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) return false;
        // Looked at before the socket, so a client that keeps sending cannot hold a thread past
        // shutdown.
        if (fds[1].revents != 0) return false;
        // Any event counts, not just POLLIN: a hangup or error must also wake the caller, whose
        // next recv or accept then reports it.
        if (fds[0].revents != 0) return true;
    }
}

// Cuts the byte stream of a socket into lines. TCP keeps no message boundaries, so bytes after a
// newline stay in buf_ for the next call, and two commands sent together are still read one by
// one. A connection needs a single reader for its whole life, since a second one would miss what
// the first has buffered.
class LineReader {
  public:
    LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

    // One line with its terminator; false on end of stream or stop.
    bool next(std::string& line) {
        for (;;) {
            // Searches the buffer before waiting, because a line already taken from the socket
            // would not make it readable again.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                line = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return true;
            }
            if (!wait_readable(fd_, stop_fd_)) return false;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // A partial line still in buf_ is not handed out.
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    int stop_fd_;
    std::string buf_;
};

void reply(int fd, std::string_view text) {
    std::string out(text);
    out += "\r\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return where SIGPIPE would otherwise end the test process.
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string chomp(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, which a plain char can hold, so the character goes
    // through unsigned char.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "FROM:<a@b> SIZE=10" -> "a@b"
std::string address_of(std::string_view arg) {
    const auto open = arg.find('<');
    // Searches from the < onward, so a > in front of it cannot make the length wrap around. An
    // empty pair <> gives "", the same as an argument without brackets.
    const auto close = arg.find('>', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return "";
    return std::string(arg.substr(open + 1, close - open - 1));
}

std::string base64_decode_lenient(std::string_view in) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        const auto v = kAlphabet.find(c);
        if (v == std::string_view::npos) continue;  // padding
        // acc is never masked: old bits fall off the top, which is well defined for unsigned, and
        // the 0xff below picks the current byte.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// The envelope of the message in progress. MAIL starts it, RCPT extends it, and a finished DATA,
// RSET or new greeting empties it, so recipients do not carry over into the next message.
struct Transaction {
    std::string from;
    std::vector<std::string> rcpts;
};

}  // namespace

SmtpFake::SmtpFake() {
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) die("smtp fake: pipe");
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) die("smtp fake: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so several fakes can run side by side;
    // getsockname below finds out which one it was.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        die("smtp fake: bind");
    }
    // From here on the kernel queues connections, so a client may connect before the acceptor
    // thread has run.
    if (listen(listen_fd_, 16) != 0) die("smtp fake: listen");
    socklen_t len = sizeof addr;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("smtp fake: getsockname");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket and the stop pipe right away.
    acceptor_ = std::thread(&SmtpFake::accept_loop, this);
}

// The acceptor is joined first because it alone appends to sessions_; after that the vector can be
// walked without the lock. The descriptors are closed once no thread polls them any more.
SmtpFake::~SmtpFake() {
    // The byte is never read, so every poller sees the pipe readable and stops.
    [[maybe_unused]] auto n = write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void SmtpFake::accept_loop() {
    while (wait_readable(listen_fd_, stop_pipe_[0])) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The client may have gone between poll and accept, so a failure only leads back to
        // waiting.
        if (fd < 0) continue;
        {
            // The new thread takes mu_ itself at its start, so it gets no further until this block
            // ends. Threads of finished sessions stay in the vector until the destructor joins
            // them.
            std::lock_guard lock(mu_);
            ++connections_;
            sessions_.emplace_back(&SmtpFake::serve, this, fd);
        }
        cv_.notify_all();
    }
}

// Returns a copy made under the lock, so a test can walk it while sessions go on recording.
std::vector<Mail> SmtpFake::mails() const {
    std::lock_guard lock(mu_);
    return mails_;
}

std::vector<std::string> SmtpFake::commands() const {
    std::lock_guard lock(mu_);
    return commands_;
}

// Counts all mails since the last clear(), not new arrivals: with two kept, waiting for one
// returns at once. The condition is checked on each wakeup, as cv_ also signals connections.
bool SmtpFake::wait_for_mails(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return mails_.size() >= n; });
}

// The switches and the connection count stay as they are.
void SmtpFake::clear() {
    std::lock_guard lock(mu_);
    mails_.clear();
    commands_.clear();
}

void SmtpFake::set_offer_auth(bool offer) {
    std::lock_guard lock(mu_);
    offer_auth_ = offer;
}

void SmtpFake::set_reject_auth(bool reject) {
    std::lock_guard lock(mu_);
    reject_auth_ = reject;
}

void SmtpFake::set_stall(bool stall) {
    std::lock_guard lock(mu_);
    stall_ = stall;
}

std::size_t SmtpFake::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

// Connections are counted on accept, before any greeting, so this also works while the fake
// stalls.
bool SmtpFake::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

// Handles one connection on its own thread and owns fd, which both ways out close. The credentials
// last for the connection, tx only for one message.
void SmtpFake::serve(int fd) {
    LineReader in(fd, stop_pipe_[0]);
    std::string auth_user, auth_password;
    Transaction tx;
    std::string line;

    // Read once per connection, whereas the AUTH switches are read anew for each command.
    bool stall;
    {
        std::lock_guard lock(mu_);
        stall = stall_;
    }
    if (stall) {
        // Swallow whatever arrives until the client gives up or the fake stops.
        while (in.next(line)) {
        }
        close(fd);
        return;
    }

    reply(fd, "220 smtp-fake ESMTP ready");
    while (in.next(line)) {
        const std::string cmd = chomp(line);
        const auto space = cmd.find(' ');
        // Without a space substr takes the whole line, so a bare QUIT is recognized too.
        const std::string verb = upper(cmd.substr(0, space));
        const std::string arg = space == std::string::npos ? "" : cmd.substr(space + 1);
        bool offer_auth, reject_auth;
        {
            // Copies the switches so that no reply is sent with the lock held. Unknown verbs are
            // recorded as well; the lines read further down, AUTH responses and message text, are
            // not.
            std::lock_guard lock(mu_);
            commands_.push_back(verb);
            offer_auth = offer_auth_;
            reject_auth = reject_auth_;
        }

        if (verb == "EHLO") {
            tx = {};
            reply(fd, "250-smtp-fake greets " + arg);
            // A hyphen after the code announces another line and a space marks the last one, so
            // this line must come before the final 250.
            if (offer_auth) reply(fd, "250-AUTH PLAIN");
            reply(fd, "250 8BITMIME");
        } else if (verb == "HELO") {
            tx = {};
            reply(fd, "250 smtp-fake");
        } else if (verb == "AUTH") {
            const auto mech_end = arg.find(' ');
            if (!offer_auth) {
                reply(fd, "502 5.5.1 AUTH not available");
                continue;
            }
            if (upper(arg.substr(0, mech_end)) != "PLAIN") {
                reply(fd, "504 5.5.4 Unrecognized authentication type");
                continue;
            }
            // The credentials may come on the AUTH line itself or, after an empty 334 challenge,
            // on a line of their own.
            std::string response = mech_end == std::string::npos ? "" : arg.substr(mech_end + 1);
            if (response.empty()) {
                reply(fd, "334 ");
                if (!in.next(line)) break;
                response = chomp(line);
            }
            // authzid NUL authcid NUL password
            const std::string plain = base64_decode_lenient(response);
            const auto first = plain.find('\0');
            // Passes on a missing first NUL, so one test below covers both. For NUL bob NUL pw the
            // positions are 0 and 4: the user is the 3 characters from 1, and the password starts
            // at 5.
            const auto second = first == std::string::npos ? first : plain.find('\0', first + 1);
            if (second == std::string::npos) {
                reply(fd, "501 5.5.2 Cannot decode response");
            } else if (reject_auth) {
                reply(fd, "535 5.7.8 Authentication credentials invalid");
            } else {
                auth_user = plain.substr(first + 1, second - first - 1);
                auth_password = plain.substr(second + 1);
                reply(fd, "235 2.7.0 Authentication successful");
            }
        } else if (verb == "MAIL") {
            tx = {address_of(arg), {}};
            reply(fd, "250 2.1.0 Ok");
        } else if (verb == "RCPT") {
            tx.rcpts.push_back(address_of(arg));
            reply(fd, "250 2.1.5 Ok");
        } else if (verb == "DATA") {
            if (tx.rcpts.empty()) {
                reply(fd, "503 5.5.1 No valid recipients");
                continue;
            }
            reply(fd, "354 End data with <CR><LF>.<CR><LF>");
            std::string data;
            bool complete = false;
            while (in.next(line)) {
                if (line == ".\r\n" || line == ".\n") {
                    complete = true;
                    break;
                }
                // Senders double a leading dot, so ..a is stored as .a. The line has at least its
                // newline, so line[0] exists.
                data += line[0] == '.' ? line.substr(1) : line;
            }
            // A connection that ends inside the message records no mail.
            if (!complete) break;
            {
                // Recorded before the 250 goes out, so a client that has its answer can count on
                // mails() to show the message. One lock for all recipients means a reader sees all
                // of them or none.
                std::lock_guard lock(mu_);
                for (const auto& to : tx.rcpts) {
                    mails_.push_back({tx.from, to, auth_user, auth_password, data});
                }
            }
            cv_.notify_all();
            tx = {};
            reply(fd, "250 2.0.0 Ok: queued");
        } else if (verb == "RSET") {
            tx = {};
            reply(fd, "250 2.0.0 Ok");
        } else if (verb == "NOOP") {
            reply(fd, "250 2.0.0 Ok");
        } else if (verb == "QUIT") {
            reply(fd, "221 2.0.0 Bye");
            break;
        } else {
            reply(fd, "502 5.5.2 Error: command not recognized");
        }
    }
    close(fd);
}

std::string strong_text(std::string_view html) {
    constexpr std::string_view kOpen = "<strong>", kClose = "</strong>";
    const auto open = html.find(kOpen);
    if (open == std::string_view::npos) return "";
    const auto start = open + kOpen.size();
    // Starts behind the opening tag, so an earlier closing tag is ignored.
    const auto close = html.find(kClose, start);
    if (close == std::string_view::npos) return "";
    return std::string(html.substr(start, close - start));
}

std::string text_after(std::string_view html, std::string_view label) {
    const auto at = html.find(label);
    if (at == std::string_view::npos) return "";
    auto rest = html.substr(at + label.size());
    // When no < or line end follows, the rest is kept whole. With the label Code: and the text
    // "Code: 42 </p>", " 42 " remains and is trimmed to 42.
    rest = rest.substr(0, rest.find_first_of("<\r\n"));
    const auto first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    return std::string(rest.substr(first, rest.find_last_not_of(" \t") - first + 1));
}

}  // namespace tavrin::test
