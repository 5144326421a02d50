// Avatar addresses reach the server from the portal and from the agent, at
// times scheme-relative ("//host/x.png"); both are brought into one form
// before they are stored.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace tavrin::portal {

// Trimmed; "//..." gains "https:"; blank gives "".
std::string NormalizeAvatarURL(std::string_view text);

// The first usable address under "avatar", "avatarUrl", "avatar_url",
// "profileImage" (text values only); "" when none or when `object` is null.
std::string PickAvatarFromMap(const boost::json::object* object);

}  // namespace tavrin::portal
