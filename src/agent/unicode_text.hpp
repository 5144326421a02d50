// Trimming and lower-casing of names typed by people and reported by
// machines in several scripts. The stored keys must agree with what staff
// type in the web application, so white space and letter case are taken in
// their Unicode sense, not just ASCII.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::agent {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 spaces,
// line and paragraph separators, ideographic space...) at both ends.
std::string_view trim_space(std::string_view s);

// Lower-cases ASCII, Latin-1, Latin Extended-A, Vietnamese (Latin Extended
// Additional), Greek and Cyrillic capitals; every other byte is kept. Invalid
// UTF-8 is copied unchanged.
std::string to_lower(std::string_view s);

}  // namespace tavrin::agent
