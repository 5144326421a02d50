/*
 * Sends mail to a fake SMTP server on the local machine and inspects what arrived, then checks the
 * helpers that pick the transport and normalise line ends. The delivery tests start a SmtpFake,
 * aim a Config at its port through fake_config, call Send, wait for the mail and read it back. The
 * refusal tests look at the recorded commands to see how far the client got.
 */
#include "mail/mail.hpp"
#include "mail/message.hpp"
#include "mail/transport.hpp"
#include "support/smtp_fake.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tavrin::mail {
namespace {

using namespace std::chrono_literals;

// One text serves for a blank host, port, user or password alike.
constexpr const char* kNotConfigured =
    "mail chưa cấu hình (MAIL_HOST, MAIL_AUTH_USER, MAIL_AUTH_PASS)";

// The sender differs from the login user, so a test can tell which of the two ended up in the
// envelope. The default host is loopback, which lets AUTH run over a plain connection.
Config fake_config(const test::SmtpFake& fake, std::string host = "127.0.0.1") {
    return {std::move(host), std::to_string(fake.port()), false, "noreply@truong.edu.vn",
            "p@ss w0rd",     "thongbao@truong.edu.vn"};
}

bool saw(const test::SmtpFake& fake, const std::string& verb) {
    // Held in a local so that begin() and end() belong to the same list. Entries are compared
    // whole, so a verb matches only an entry that is exactly that verb.
    const auto cmds = fake.commands();
    return std::find(cmds.begin(), cmds.end(), verb) != cmds.end();
}

TEST(Send, DeliversTheExactMessageWithAuthPlain) {
    test::SmtpFake fake;
    // The body mixes bare LF with CR LF and has a line that is a lone dot. In SMTP such a line
    // ends the data, so without dot stuffing the mail would be cut off there.
    const std::string body =
        "<p>Mã đặt lại (hiệu lực 2 giờ): <strong>c0ffee</strong></p>\n.\n.hidden\r\n<p>end</p>";
    auto sent = fake_config(fake).Send("gv@truong.edu.vn", "Tavrin — Đặt lại mật khẩu", body);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    // Asserted before at(0) below, which needs a mail to be in the list.
    ASSERT_TRUE(fake.wait_for_mails(1, 5s));

    const auto mail = fake.mails().at(0);
    EXPECT_EQ(mail.from, "thongbao@truong.edu.vn");
    EXPECT_EQ(mail.to, "gv@truong.edu.vn");
    EXPECT_EQ(mail.auth_user, "noreply@truong.edu.vn");
    EXPECT_EQ(mail.auth_password, "p@ss w0rd");
    // Line ends become CR LF and leading dots survive the transfer; the final
    // CR LF is the one that precedes the end-of-data dot.
    EXPECT_EQ(mail.data,
              "From: Tavrin <thongbao@truong.edu.vn>\r\n"
              "To: gv@truong.edu.vn\r\n"
              "Subject: Tavrin — Đặt lại mật khẩu\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "\r\n"
              "<p>Mã đặt lại (hiệu lực 2 giờ): "
              "<strong>c0ffee</strong></p>\r\n.\r\n.hidden\r\n<p>end</p>\r\n");
    EXPECT_EQ(test::strong_text(mail.data), "c0ffee");
    EXPECT_TRUE(saw(fake, "AUTH"));
}

TEST(Send, FromFallsBackToTheUserOverALoopbackName) {
    test::SmtpFake fake;
    Config config = fake_config(fake, "localhost");
    config.from = "";
    auto sent = config.Send("a@b.vn", "s", "<p><strong>Mật khẩu tạm:</strong> 0a1b2c3d4e5f</p>");
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_TRUE(fake.wait_for_mails(1, 5s));
    const auto mail = fake.mails().at(0);
    EXPECT_EQ(mail.from, "noreply@truong.edu.vn");
    EXPECT_TRUE(mail.data.starts_with("From: Tavrin <noreply@truong.edu.vn>\r\n")) << mail.data;
    EXPECT_EQ(test::text_after(mail.data, "Mật khẩu tạm:</strong>"), "0a1b2c3d4e5f");
}

TEST(Send, FailsWithoutSendingWhenTheServerCannotBeTrusted) {
    struct Case {
        const char* name;
        bool offer_auth, reject_auth;
        std::string host;
        bool secure;
        std::string error_start;
    };
    const Case cases[] = {
        {"no AUTH offered", false, false, "127.0.0.1", false, "smtp: server doesn't support AUTH"},
        {"credentials refused", true, true, "127.0.0.1", false, "Login denied"},
        // "127.1" reaches the fake but is not recognised as loopback, so the
        // missing STARTTLS must stop the send before AUTH.
        {"no STARTTLS to a non-loopback name", true, false, "127.1", false,
         "Requested SSL level failed"},
        {"TLS expected from the first byte", true, false, "127.0.0.1", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SmtpFake fake;
        fake.set_offer_auth(c.offer_auth);
        fake.set_reject_auth(c.reject_auth);
        Config config = fake_config(fake, c.host);
        config.secure = c.secure;
        auto sent = config.Send("a@b.vn", "s", "b");
        // The sender command must not appear in any case, whether or not Send reports success.
        EXPECT_FALSE(saw(fake, "MAIL"));
        // Continuing instead of asserting lets the remaining cases run, and keeps error() from
        // being read on a successful result.
        if (sent.ok()) {
            ADD_FAILURE() << "sent";
            continue;
        }
        // An empty error_start matches any message, so the TLS case fixes the failure but not its
        // wording.
        EXPECT_TRUE(sent.error().message.starts_with(c.error_start)) << sent.error().message;
        EXPECT_TRUE(fake.mails().empty());
        // Both flags are true only for the refused credentials. The other cases stop earlier: AUTH
        // is not offered, STARTTLS is missing, or the TLS handshake fails.
        EXPECT_EQ(saw(fake, "AUTH"), c.offer_auth && c.reject_auth);
    }
}

TEST(Send, NotConfiguredWhenAnyOfHostPortUserPasswordIsMissing) {
    const Config full{"smtp.x", "587", false, "u", "p", ""};
    for (auto field : {&Config::host, &Config::port, &Config::user, &Config::password}) {
        Config c = full;
        c.*field = "";
        auto sent = c.Send("a@b.vn", "s", "b");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message, kNotConfigured);
    }
}

TEST(Send, RefusesAddressesThatWouldInjectLines) {
    test::SmtpFake fake;
    Config config = fake_config(fake);
    EXPECT_FALSE(config.Send("a@b.vn\r\nBcc: x@y.vn", "s", "b").ok());
    config.from = "x@y.vn\nRCPT TO:<z@y.vn>";
    EXPECT_FALSE(config.Send("a@b.vn", "s", "b").ok());
    // The fake is listening, so an empty command list shows that both calls were refused before
    // any SMTP command. The first has a line break in the recipient, the second in the sender.
    EXPECT_TRUE(fake.commands().empty());
}

TEST(Send, ReportsLibcurlsErrorText) {
    // All required fields are set, so Send gets past the configuration check and fails at the
    // connection.
    const Config config{"127.0.0.1", std::to_string(test::free_port()), false, "u", "p", ""};
    auto sent = config.Send("a@b.vn", "s", "b");
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().message.starts_with("Couldn't connect to server: "))
        << sent.error().message;
}

TEST(IsLoopbackHost, KnowsLocalhostAndLoopbackLiteralsOnly) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "::1",
                             "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    // Near misses: names that merely contain localhost, a trailing dot, the short form 127.1 and a
    // bracketed literal.
    for (const char* host :
         {"", "smtp.gmail.com", "localhost.localdomain", "mylocalhost", "localhost.", "128.0.0.1",
          "10.0.0.1", "127.1", "::2", "[::1]", "::ffff:10.0.0.1"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(PlanTransport, RequiresTlsUnlessSecureOrLoopback) {
    struct Case {
        std::string host;
        bool secure;
        std::string url;
        Tls tls;
    };
    const Case cases[] = {
        {"smtp.gmail.com", true, "smtps://smtp.gmail.com:25", Tls::implicit},
        {"127.0.0.1", true, "smtps://127.0.0.1:25", Tls::implicit},
        {"smtp.gmail.com", false, "smtp://smtp.gmail.com:25", Tls::starttls_required},
        {"2001:db8::1", false, "smtp://[2001:db8::1]:25", Tls::starttls_required},
        {"localhost", false, "smtp://localhost:25", Tls::starttls_optional},
        {"::1", false, "smtp://[::1]:25", Tls::starttls_optional},
    };
    for (const auto& c : cases) {
        const auto t = plan_transport(Config{c.host, "25", c.secure, "u", "p", ""});
        EXPECT_EQ(t.url, c.url);
        EXPECT_EQ(t.tls, c.tls) << c.host;
    }
}

TEST(CrlfLineEnds, MakesEveryLineEndCrLf) {
    // An existing CR LF pair counts as one line end: "a\r\n\nb" holds two, not three.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\r\nb"},         {"a\r\nb", "a\r\nb"},   {"a\rb", "a\r\nb"},
        {"a\r\n\nb", "a\r\n\r\nb"}, {"\n.\n", "\r\n.\r\n"}, {"a\r", "a\r\n"},
        {"no break", "no break"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(crlf_line_ends(in), want);
}

}  // namespace
}  // namespace tavrin::mail
