// ASCII text helpers shared by settings, routing, e-mail and SQL code.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Removes surrounding ASCII white space (" \t\n\v\f\r").
std::string_view trim_ascii_space(std::string_view s);

// Lower-cases A-Z only; other bytes (UTF-8 included) are kept as they are.
std::string to_lower_ascii(std::string_view s);

}  // namespace tavrin
