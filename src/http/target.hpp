// Reading a request target: the path, its segments and the query pairs.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tavrin::http {

std::string percent_decode(std::string_view s);

// Fills path, segments and query of `r` from `r.target`. The path is split on
// "/" before each segment is decoded, so "%2F" stays inside its segment;
// query pairs are form-decoded ("+" is a blank).
void fill_target(Request& r);

}  // namespace tavrin::http
