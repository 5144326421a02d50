// Shaping of staff e-mail addresses: stored trimmed and in lower case, and
// the domain part that the allow-list is checked against.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::auth {

// Surrounding white space removed (ASCII and the Unicode spaces a form or a
// paste may bring, such as U+00A0), ASCII letters lowered. Letters outside
// ASCII keep their case.
std::string normalizeEmail(std::string_view email);

// The part after the one "@" of the normalized address; "" when the address
// has no "@" or more than one. "user@" gives "".
std::string EmailDomainPart(std::string_view email);

}  // namespace tavrin::auth
