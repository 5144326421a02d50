// A loopback SMTP server for tests: accepts any number of connections on
// 127.0.0.1, speaks enough ESMTP for the mail sender (EHLO, AUTH PLAIN, MAIL,
// RCPT, DATA, RSET, NOOP, QUIT; no TLS) and keeps what it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test {

struct Mail {
    std::string from;  // MAIL FROM address, without angle brackets
    std::string to;    // one RCPT TO address; a message to several yields several Mails
    std::string auth_user;
    std::string auth_password;
    // The message as sent after DATA, dot-stuffing undone, up to and
    // including the CR LF that precedes the final ".".
    std::string data;
};

class SmtpFake {
  public:
    SmtpFake();
    ~SmtpFake();
    SmtpFake(const SmtpFake&) = delete;
    SmtpFake& operator=(const SmtpFake&) = delete;

    int port() const { return port_; }

    std::vector<Mail> mails() const;
    // Command verbs in arrival order over all connections ("EHLO", "AUTH", ...).
    std::vector<std::string> commands() const;
    bool wait_for_mails(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear();

    // List AUTH PLAIN in the EHLO reply (the default).
    void set_offer_auth(bool offer);
    // Answer every AUTH with 535.
    void set_reject_auth(bool reject);
    // Accept connections but never answer, not even the greeting: a mail
    // server that hangs. Applies to connections accepted afterwards.
    void set_stall(bool stall);

    // Connections accepted so far.
    std::size_t connections() const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Mail> mails_;
    std::vector<std::string> commands_;
    bool offer_auth_ = true;
    bool reject_auth_ = false;
    bool stall_ = false;
    std::size_t connections_ = 0;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

// The text between the first "<strong>" and the following "</strong>", or "".
std::string strong_text(std::string_view html);
// The text after `label` up to the next "<" or line end, blanks trimmed; ""
// when the label is absent. E.g. text_after(mail.data, "Mật khẩu tạm:</strong>").
std::string text_after(std::string_view html, std::string_view label);

}  // namespace tavrin::test
