/*
 * Sends one message through libcurl's SMTP client and turns the result into a Status. Send builds
 * the complete message and plans the connection first, then hands libcurl a Dialogue that its
 * callbacks share. on_debug notes whether the server offers AUTH, on_prerequest stops the transfer
 * if it does not, and on_read feeds out the message. The Dialogue and the message it points into
 * live on Send's stack, so they must last until curl_easy_perform returns.
 */
#include "mail/mail.hpp"
#include "mail/message.hpp"
#include "mail/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace tavrin::mail {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kTotalTimeoutMs = 60'000;

// Per-send state shared with the libcurl callbacks.
struct Dialogue {
    // Borrowed from Send's string, not a copy; `offset` counts the bytes already given to libcurl.
    std::string_view wire;
    std::size_t offset = 0;
    bool auth_offered = false;
    // Lets Send tell its own abort from the other ways a transfer can fail.
    bool refused_for_no_auth = false;
};

// Only `s` is folded, so `prefix` must be in upper case: "ehlo " matches "EHLO ", but no text
// could match a prefix "ehlo ".
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 32) : s[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// An EHLO reply line naming the AUTH extension: "250-AUTH PLAIN", "250 AUTH=LOGIN".
bool is_auth_capability(std::string_view line) {
    if (line.size() < 4 || !line.starts_with("250") || (line[3] != '-' && line[3] != ' ')) {
        return false;
    }
    line.remove_prefix(4);
    // What follows the word must be nothing, a space or "=", so "250-AUTHX" is not taken for AUTH.
    return starts_with_nocase(line, "AUTH") &&
           (line.size() == 4 || line[4] == ' ' || line[4] == '=');
}

// libcurl carries on without logging in when the server lists no AUTH, which
// would hand the message to a server that never checked who we are. Watching
// the capability lists lets the pre-request hook stop before MAIL FROM.
// Outgoing lines are looked at only for EHLO: the AUTH line carries the
// password and is never read, stored or logged.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
    auto* d = static_cast<Dialogue*>(userp);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT && starts_with_nocase(text, "EHLO ")) {
        d->auth_offered = false;  // a new list follows, e.g. after STARTTLS
    } else if (type == CURLINFO_HEADER_IN) {
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // A last line without LF ends at the end of the text; `start` then passes the size and
            // the loop stops.
            if (end == std::string_view::npos) end = text.size();
            auto line = text.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (is_auth_capability(line)) d->auth_offered = true;
            start = end + 1;
        }
    }
    return 0;
}

// Runs once the connection is set up and before the mail transaction starts. Aborting makes
// curl_easy_perform return an error, and the flag tells Send the reason.
int on_prerequest(void* userp, char*, char*, int, int) {
    auto* d = static_cast<Dialogue*>(userp);
    if (d->auth_offered) return CURL_PREREQFUNC_OK;
    d->refused_for_no_auth = true;
    return CURL_PREREQFUNC_ABORT;
}

// Returning 0 tells libcurl the message is complete. With room for 16384 bytes, a message of 20000
// goes out as 16384, then 3616, then 0.
size_t on_read(char* buffer, size_t size, size_t nitems, void* userp) {
    auto* d = static_cast<Dialogue*>(userp);
    const std::size_t n = std::min(size * nitems, d->wire.size() - d->offset);
    std::memcpy(buffer, d->wire.data() + d->offset, n);
    d->offset += n;
    return n;
}

// Sends may run on several threads at once, and call_once makes the later ones wait until the
// global set-up is done.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// CURLUSESSL_TRY goes on in plain text when the server has no STARTTLS, while CURLUSESSL_ALL fails
// the transfer. For smtps the connection is encrypted already, so ALL asks nothing more.
long use_ssl_of(Tls tls) {
    return tls == Tls::starttls_optional ? CURLUSESSL_TRY : CURLUSESSL_ALL;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

Status Config::Send(const std::string& to, const std::string& subject,
                    const std::string& html_body) const {
    if (!Enabled()) {
        return make_error("mail chưa cấu hình (MAIL_HOST, MAIL_AUTH_USER, MAIL_AUTH_PASS)");
    }
    const std::string sender = fromAddr();
    if (has_line_break(to) || has_line_break(sender)) {
        return make_error("smtp: A line must not contain CR or LF");
    }

    // Converted as a whole after building: the headers' CR LF pairs pass unchanged, and only bare
    // CR or LF, as in the body, is rewritten.
    const std::string wire = crlf_line_ends(BuildMessage(sender, to, subject, html_body));
    const Transport transport = plan_transport(*this);
    Dialogue dialogue{wire};

    init_curl_once();
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return make_error("smtp: cannot start a transfer");
    const std::string mail_from = "<" + sender + ">";
    // libcurl does not copy this list, so it has to stay alive until the transfer is over.
    List rcpt(curl_slist_append(nullptr, ("<" + to + ">").c_str()), curl_slist_free_all);
    if (!rcpt) return make_error("smtp: out of memory");
    char errbuf[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, transport.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy from the environment
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
    // many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(h, CURLOPT_USE_SSL, use_ssl_of(transport.tls));
    // The certificate and its host name are checked after a STARTTLS upgrade too, even where the
    // upgrade is optional.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    // Makes libcurl send a mail; without it, the recipient would be used for a command such as
    // VRFY.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &dialogue);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds on_debug; nothing is printed
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &dialogue);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &dialogue);

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return {};
    // Checked before the general text, which would only say that a callback aborted the transfer.
    if (dialogue.refused_for_no_auth) return make_error("smtp: server doesn't support AUTH");
    std::string message = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') message.append(": ").append(errbuf);
    return make_error(std::move(message));
}

}  // namespace tavrin::mail
