// The bytes of an outgoing message.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::mail {

// Headers From (display name "Tavrin"), To, Subject (UTF-8, not encoded),
// MIME-Version and Content-Type, a blank line and the body, joined by CR LF
// with nothing after the body.
std::string BuildMessage(std::string_view from_addr, std::string_view to, std::string_view subject,
                         std::string_view html_body);

// SMTP knows only CR LF line ends. A bare LF or CR in a body would be read
// differently by different servers (and can be abused to end the data early),
// so every line end is written as CR LF before the message goes out.
std::string crlf_line_ends(std::string_view message);

// An address that would smuggle a line into the SMTP dialogue or the headers.
bool has_line_break(std::string_view s);

}  // namespace tavrin::mail
