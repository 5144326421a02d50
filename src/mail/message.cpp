/*
 * Composes the text of a message and makes its line ends uniform; has_line_break lets a caller
 * refuse an address before it gets into a header.
 */
#include "mail/message.hpp"

namespace tavrin::mail {

std::string BuildMessage(std::string_view from_addr, std::string_view to, std::string_view subject,
                         std::string_view html_body) {
    std::string m;
    // 160 covers the fixed header text, which comes to 95 bytes, so the appends below need no
    // second allocation.
    m.reserve(160 + from_addr.size() + to.size() + subject.size() + html_body.size());
    m.append("From: Tavrin <").append(from_addr).append(">\r\n");
    m.append("To: ").append(to).append("\r\n");
    m.append("Subject: ").append(subject).append("\r\n");
    m.append("MIME-Version: 1.0\r\n");
    m.append("Content-Type: text/html; charset=UTF-8\r\n");
    m.append("\r\n");
    m.append(html_body);
    return m;
}

std::string crlf_line_ends(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 32);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r') {
            out += "\r\n";
            // The LF of a CR LF pair is skipped, or the pair would come out as two line ends.
            if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace tavrin::mail
