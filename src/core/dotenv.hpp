// A small reader for KEY=VALUE files in the usual dotenv form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tavrin::dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file. Supports comments, blank lines, an optional
// "export " prefix, single quotes (literal), double quotes (with \n, \t, \",
// \\ escapes and multi-line values) and unquoted values with " #" comments.
Result<Entries> parse(std::string_view text);

// Loads the file into the process environment without overriding variables
// that are already set. Fails when the file cannot be read or parsed.
Status load(const std::string& path);

}  // namespace tavrin::dotenv
